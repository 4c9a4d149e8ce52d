#pragma once
// The engine's integration, written as plain C++ templates over a model whose
// expressions were generated as C++ (gen_model_cpp.py): the same step
// algorithms with the same operations in the same order (euler, rk4, implicit
// midpoint with Newton, LU and retry by halving, Dormand-Prince rk45 with its
// step control), the same input interpolation and the same counters. Sizes are
// compile-time constants, so the compiler sees everything a hand-written
// integrator for one model would give it. This is the yardstick the engine's
// simulate is timed against, and its states must be the engine's bits.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace velmo_gen {

enum class Method : std::uint8_t { Euler, Rk4, Rk45, Midpoint };

inline bool parse_method(std::string_view name, Method& out) {
    if (name == "euler") out = Method::Euler;
    else if (name == "rk4") out = Method::Rk4;
    else if (name == "rk45") out = Method::Rk45;
    else if (name == "midpoint") out = Method::Midpoint;
    else return false;
    return true;
}

struct Options {
    double rtol = 1e-8;
    double atol = 1e-10;
    double newton_tol = 1e-10;
    std::uint64_t max_newton = 50;
    std::uint64_t max_substeps = 1000000;
};

struct Stats {
    std::uint64_t steps = 0;
    std::uint64_t rhs_evals = 0;
    std::uint64_t newton_iterations = 0;
    std::uint64_t jacobian_evals = 0;
    std::uint64_t rejected_steps = 0;
};

// LU with partial pivoting of an N x N row-major matrix, in the engine's order.
template <std::size_t N>
bool lu_factorize(double* a, std::size_t* piv) {
    for (std::size_t c = 0; c < N; ++c) {
        std::size_t p = c;
        double mag = std::fabs(a[c * N + c]);
        for (std::size_t q = c + 1; q < N; ++q) {
            const double v = std::fabs(a[q * N + c]);
            if (v > mag) {
                mag = v;
                p = q;
            }
        }
        if (mag == 0.0 || !std::isfinite(mag)) return false;
        piv[c] = p;
        if (p != c)
            for (std::size_t j = 0; j < N; ++j) std::swap(a[c * N + j], a[p * N + j]);
        const double pivot = a[c * N + c];
        for (std::size_t q = c + 1; q < N; ++q) {
            const double l = a[q * N + c] / pivot;
            a[q * N + c] = l;
            if (l != 0.0)
                for (std::size_t j = c + 1; j < N; ++j) a[q * N + j] = a[q * N + j] - a[c * N + j] * l;
        }
    }
    return true;
}

template <std::size_t N>
void lu_solve(const double* a, const std::size_t* piv, double* b) {
    for (std::size_t c = 0; c < N; ++c)
        if (piv[c] != c) std::swap(b[c], b[piv[c]]);
    for (std::size_t i = 0; i < N; ++i) {
        const double bi = b[i];
        for (std::size_t q = i + 1; q < N; ++q) b[q] = b[q] - a[q * N + i] * bi;
    }
    for (std::size_t i = N; i-- > 0;) {
        double s = b[i];
        for (std::size_t j = i + 1; j < N; ++j) s = s - a[i * N + j] * b[j];
        b[i] = s / a[i * N + i];
    }
}

// One simulation of model M over a grid, recording only the states.
template <class M>
class Integrator {
public:
    static constexpr std::size_t N = M::n_states;
    static constexpr std::size_t NI = M::n_inputs;
    using Vec = std::array<double, N>;

    // rows: one input row per grid point (nullptr: zero inputs); p: parameters.
    Integrator(const double* p, const double* rows, std::size_t n_points, bool linear,
               const Options& options = {})
        : p_(p), rows_(NI > 0 ? rows : nullptr), last_row_(n_points - 1), linear_(linear),
          opt_(options) {}

    // Integrates from x0 across the grid t, writing row i of xs (N values) for
    // every grid point. False when a step fails or a state becomes non-finite,
    // where the engine reports an error.
    bool simulate(const double* x0, const std::vector<double>& t, Method method, double* xs) {
        stats_ = {};
        Vec x;
        for (std::size_t i = 0; i < N; ++i) x[i] = x0[i];
        if (!all_finite(x)) return false;
        record(xs, 0, x);
        double carried = 0.0;
        for (std::size_t k = 0; k + 1 < t.size(); ++k) {
            k_ = k;
            const double t0 = t[k], t1 = t[k + 1], dt = t1 - t0;
            switch (method) {
                case Method::Euler:
                    euler(x, t0, dt);
                    stats_.steps += 1;
                    break;
                case Method::Rk4:
                    rk4(x, t0, dt);
                    stats_.steps += 1;
                    break;
                case Method::Rk45:
                    if (!rk45(x, t0, t1, carried)) return false;
                    break;
                case Method::Midpoint:
                    if (!midpoint(x, t0, dt, 0)) return false;
                    stats_.steps += 1;
                    break;
            }
            if (!all_finite(x)) return false;
            record(xs, k + 1, x);
        }
        return true;
    }

    const Stats& stats() const { return stats_; }

private:
    const double* p_;
    const double* rows_;
    std::size_t last_row_;
    bool linear_;
    Options opt_;
    std::size_t k_ = 0;
    std::array<double, NI == 0 ? 1 : NI> u_{};
    Stats stats_;
    // The midpoint step's Jacobian, iteration matrix and pivots; the
    // factorisation is reused between Newton passes of one attempt.
    std::array<double, N * N> jac_{}, m_{};
    std::array<std::size_t, N> piv_{};

    static bool all_finite(const Vec& x) {
        for (double v : x)
            if (!std::isfinite(v)) return false;
        return true;
    }
    static void record(double* xs, std::size_t i, const Vec& x) {
        for (std::size_t j = 0; j < N; ++j) xs[i * N + j] = x[j];
    }

    // The driver's interpolation within the current interval.
    void input(double theta) {
        if (rows_ == nullptr) {
            for (std::size_t j = 0; j < NI; ++j) u_[j] = 0.0;
            return;
        }
        const double* r = rows_ + k_ * NI;
        if (!linear_) {
            for (std::size_t j = 0; j < NI; ++j) u_[j] = r[j];
            return;
        }
        const double* s = rows_ + std::min(k_ + 1, last_row_) * NI;
        for (std::size_t j = 0; j < NI; ++j) u_[j] = (s[j] - r[j]) * theta + r[j];
    }

    void f(const double* y, double tau, double* out) const { M::rhs(y, u_.data(), p_, tau, out); }

    // The analytic matrix when it is finite everywhere, else forward differences.
    void jacobian(const double* x, double tau, double* out) const {
        if constexpr (M::has_jacobian) {
            M::jacobian(x, u_.data(), p_, tau, out);
            bool finite = true;
            for (std::size_t k = 0; k < N * N; ++k) finite = finite && std::isfinite(out[k]);
            if (finite) return;
        }
        Vec f0, f1, xp;
        for (std::size_t i = 0; i < N; ++i) xp[i] = x[i];
        f(x, tau, f0.data());
        for (std::size_t i = 0; i < N; ++i) {
            const double h = (std::fabs(x[i]) + 1.0) * 1e-7;
            xp[i] = x[i] + h;
            f(xp.data(), tau, f1.data());
            xp[i] = x[i];
            for (std::size_t j = 0; j < N; ++j) out[j * N + i] = (f1[j] - f0[j]) / h;
        }
    }

    void euler(Vec& x, double t, double dt) {
        Vec k1;
        input(0.0);
        f(x.data(), t, k1.data());
        stats_.rhs_evals += 1;
        for (std::size_t i = 0; i < N; ++i) x[i] = x[i] + dt * k1[i];
    }

    void rk4(Vec& x, double t, double dt) {
        Vec k1, k2, k3, k4, y;
        const double half = 0.5 * dt;
        input(0.0);
        f(x.data(), t, k1.data());
        for (std::size_t i = 0; i < N; ++i) y[i] = x[i] + half * k1[i];
        input(0.5);
        f(y.data(), t + half, k2.data());
        for (std::size_t i = 0; i < N; ++i) y[i] = x[i] + half * k2[i];
        f(y.data(), t + half, k3.data());
        for (std::size_t i = 0; i < N; ++i) y[i] = x[i] + dt * k3[i];
        input(1.0);
        f(y.data(), t + dt, k4.data());
        stats_.rhs_evals += 4;
        const double w = dt / 6.0;
        for (std::size_t i = 0; i < N; ++i) {
            double s = k1[i] + 2.0 * k2[i];
            s = s + 2.0 * k3[i];
            s = s + k4[i];
            x[i] = x[i] + w * s;
        }
    }

    // One Newton attempt; false when it fails (infinite residual, no
    // convergence, singular matrix), which the caller retries by halving.
    bool midpoint_attempt(Vec& x, double t, double dt) {
        Vec f0, xn, xm, fm, r;
        double* jac = jac_.data();
        double* m = m_.data();
        std::size_t* piv = piv_.data();
        input(0.5);
        const double half = 0.5 * dt;
        const double tm = t + half;
        f(x.data(), tm, f0.data());
        stats_.rhs_evals += 1;
        for (std::size_t i = 0; i < N; ++i) xn[i] = x[i] + dt * f0[i];
        std::uint64_t k = 0;
        bool first = true;
        for (;;) {
            for (std::size_t i = 0; i < N; ++i) xm[i] = (x[i] + xn[i]) * 0.5;
            f(xm.data(), tm, fm.data());
            stats_.rhs_evals += 1;
            for (std::size_t i = 0; i < N; ++i) r[i] = (xn[i] - x[i]) - dt * fm[i];
            double res = 0.0, scale = 0.0;
            for (std::size_t i = 0; i < N; ++i) {
                const double ar = std::fabs(r[i]);
                if (ar > res) res = ar;
                const double ax = std::fabs(xn[i]);
                if (ax > scale) scale = ax;
            }
            const double tol = (scale + 1.0) * opt_.newton_tol;
            if (std::isinf(res)) return false;
            if (res <= tol) {
                x = xn;
                return true;
            }
            if (k >= opt_.max_newton) return false;
            if (first || k % 4 == 3) {
                jacobian(xm.data(), tm, jac);
                stats_.jacobian_evals += 1;
                for (std::size_t i = 0; i < N; ++i)
                    for (std::size_t j = 0; j < N; ++j)
                        m[i * N + j] = (i == j ? 1.0 : 0.0) - jac[i * N + j] * half;
                if (!lu_factorize<N>(m, piv)) return false;
            }
            lu_solve<N>(m, piv, r.data());
            for (std::size_t i = 0; i < N; ++i) xn[i] = xn[i] - r[i];
            k += 1;
            stats_.newton_iterations += 1;
            first = false;
        }
    }

    bool midpoint(Vec& x, double t, double dt, unsigned depth) {
        const Vec entry = x;
        if (midpoint_attempt(x, t, dt)) return true;
        if (depth >= 6) return false;
        x = entry;
        stats_.rejected_steps += 1;
        const double half = 0.5 * dt;
        const double tm = t + half;
        if (!midpoint(x, t, half, depth + 1)) return false;
        return midpoint(x, tm, half, depth + 1);
    }

    static double max_skip_nan(double a, double b) {
        if (std::isnan(a)) return b;
        if (std::isnan(b)) return a;
        return a < b ? b : a;
    }

    bool rk45(Vec& x, double t0, double t1, double& carried) {
        static constexpr double c[7] = {0.0, 1.0 / 5.0, 3.0 / 10.0, 4.0 / 5.0, 8.0 / 9.0, 1.0, 1.0};
        static constexpr double a[7][6] = {
            {},
            {1.0 / 5.0},
            {3.0 / 40.0, 9.0 / 40.0},
            {44.0 / 45.0, -56.0 / 15.0, 32.0 / 9.0},
            {19372.0 / 6561.0, -25360.0 / 2187.0, 64448.0 / 6561.0, -212.0 / 729.0},
            {9017.0 / 3168.0, -355.0 / 33.0, 46732.0 / 5247.0, 49.0 / 176.0, -5103.0 / 18656.0},
            {35.0 / 384.0, 0.0, 500.0 / 1113.0, 125.0 / 192.0, -2187.0 / 6784.0, 11.0 / 84.0},
        };
        static constexpr double b[7] = {35.0 / 384.0,     0.0,         500.0 / 1113.0, 125.0 / 192.0,
                                        -2187.0 / 6784.0, 11.0 / 84.0, 0.0};
        static constexpr double e[7] = {0.0012326388888888873, 0.0, -0.004252770290506136,
                                        0.036979166666666674,  -0.05086379716981132,
                                        0.04190476190476192,   -0.025};
        std::array<Vec, 7> K;
        Vec y, xn;
        const double span = t1 - t0;
        const double margin = std::max(std::abs(span), 1.0) * 1e-14;
        double h = carried > 0.0 ? (span < carried ? span : carried) : span;
        double t = t0;
        std::uint64_t attempts = 0;
        for (;;) {
            if (!(t < t1 - margin)) {
                carried = h;
                return true;
            }
            if (t + h > t1) h = t1 - t;
            for (int i = 0; i < 7; ++i) {
                y = x;
                for (int j = 0; j < i; ++j) {
                    if (a[i][j] == 0.0) continue;
                    const double ah = a[i][j] * h;
                    for (std::size_t k = 0; k < N; ++k) y[k] = y[k] + ah * K[j][k];
                }
                const double tau = t + c[i] * h;
                double theta = (tau - t0) / span;
                if (theta < 0.0) theta = 0.0;
                if (theta > 1.0) theta = 1.0;
                input(theta);
                f(y.data(), tau, K[i].data());
            }
            stats_.rhs_evals += 7;
            double hb[7], he[7];
            for (int i = 0; i < 7; ++i) {
                hb[i] = h * b[i];
                he[i] = h * e[i];
            }
            double err = 0.0;
            for (std::size_t k = 0; k < N; ++k) {
                double cand = x[k];
                for (int i = 0; i < 7; ++i) cand = cand + hb[i] * K[i][k];
                xn[k] = cand;
                double num = 0.0;
                for (int i = 0; i < 7; ++i) num = num + he[i] * K[i][k];
                const double sc = opt_.rtol * max_skip_nan(std::abs(x[k]), std::abs(cand)) + opt_.atol;
                const double q = std::abs(num / sc);
                if (q > err) err = q;
            }
            if (std::isinf(err)) return false;
            const bool accepted = err <= 1.0;
            double factor;
            if (accepted) {
                x = xn;
                stats_.steps += 1;
                t = t + h;
                factor = err == 0.0 ? 5.0 : std::min(5.0, std::max(0.2, 0.9 * std::pow(err, -0.2)));
            } else {
                stats_.rejected_steps += 1;
                factor = std::min(0.9, std::max(0.1, 0.9 * std::pow(err, -0.25)));
            }
            attempts += 1;
            if (attempts > opt_.max_substeps) return false;
            h = factor * h;
            const bool check_collapse = !accepted || (t < t1 - margin && factor < 1.0);
            if (check_collapse && h < margin) return false;
        }
    }
};

}  // namespace velmo_gen
