// Whole simulations of a small nonlinear model per method, against the same
// integration written natively over a hand-written right-hand side.
//
// The model is a Duffing oscillator driven through a port:
//   dq/dt = p/m
//   dp/dt = -k q - alpha q^3 - c p/m + u
// with an analytic Jacobian, 1000 grid points and a sampled input under
// linear interpolation. The native yardstick takes the same steps on the same
// grid with the same inputs and records only the states, so Engine/Native is
// the price of interpreting the model and of the generic driver. Engine runs
// without energy and output recording; EngineRecording adds both.
// The counter same_bits is 1 when the native run ends on exactly the engine's
// final state, which shows that both perform the same arithmetic.

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <span>
#include <vector>

#include <benchmark/benchmark.h>

#include "solver/cancellation.hpp"
#include "solver/lu.hpp"
#include "solver/simulate.hpp"

namespace {

using velmo::SolverMethod;

// Grid points, not steps: a run takes kPoints - 1 = 999 steps, from t = 0 to about 9.99.
constexpr std::size_t kPoints = 1000;
constexpr double kDt = 0.01;

// Slots: q 0, p 1, u 2, k 3, alpha 4, c 5, m 6, t 7.
constexpr const char* kDuffing = R"({
  "n_states": 2, "n_inputs": 1, "n_params": 4,
  "param_values": [1.0, 1.0, 0.1, 1.0],
  "rhs": [
    ["div", ["ref", 1], ["ref", 6]],
    ["add", ["sub", ["sub", ["neg", ["mul", ["ref", 3], ["ref", 0]]],
                            ["mul", ["ref", 4], ["mul", ["ref", 0], ["mul", ["ref", 0], ["ref", 0]]]]],
                    ["mul", ["ref", 5], ["div", ["ref", 1], ["ref", 6]]]],
            ["ref", 2]]
  ],
  "jacobian": [
    ["const", 0],
    ["div", ["const", 1], ["ref", 6]],
    ["neg", ["add", ["ref", 3], ["mul", ["const", 3], ["mul", ["ref", 4], ["mul", ["ref", 0], ["ref", 0]]]]]],
    ["neg", ["div", ["ref", 5], ["ref", 6]]]
  ],
  "energy": ["add", ["add", ["div", ["mul", ["ref", 1], ["ref", 1]], ["mul", ["const", 2], ["ref", 6]]],
                            ["mul", ["const", 0.5], ["mul", ["ref", 3], ["mul", ["ref", 0], ["ref", 0]]]]],
                    ["mul", ["const", 0.25], ["mul", ["ref", 4], ["mul", ["mul", ["ref", 0], ["ref", 0]],
                                                                        ["mul", ["ref", 0], ["ref", 0]]]]]],
  "port_outputs": [["div", ["ref", 1], ["ref", 6]]],
  "port_values": [["ref", 2]],
  "outputs": [["ref", 0], ["div", ["ref", 1], ["ref", 6]]],
  "output_names": ["position", "velocity"]
})";

// The grid, the sampled input and the initial state, read by the engine and the native runs alike.
// Equal bits at the end depend on equal bits here.
struct Problem {
    std::vector<double> t;
    std::vector<double> u;  // one input per grid point
    std::array<double, 2> x0{1.0, 0.0};

    Problem() : t(kPoints), u(kPoints) {
        for (std::size_t i = 0; i < kPoints; ++i) {
            // A product rather than a running sum, so rounding errors do not pile up along the
            // grid.
            t[i] = kDt * static_cast<double>(i);
            u[i] = 0.5 * std::sin(1.3 * t[i]);
        }
    }
};

// Built on first use and alive to the end of the program, so spans into its vectors stay valid.
const Problem& problem() {
    static const Problem p;
    return p;
}

// Parsed once, on the first call; later runs share the same model.
const velmo::Model& model() {
    static const velmo::Model m = std::move(velmo::Model::from_json(kDuffing)).value();
    return m;
}

// ---------------------------------------------------------------- native yardstick

struct Duffing {
    // These must equal param_values in the model text, where the order is k, alpha, c, m.
    double k = 1.0, alpha = 1.0, c = 0.1, m = 1.0;

    // Same operations in the same order as the model's expression trees.
    void rhs(const double* x, double u, double* f) const {
        const double q = x[0], p = x[1];
        f[0] = p / m;
        // The cube is q * (q * q) and p / m is divided out again, as in the model; simplifying
        // either can change the last bit. At q = 1, p = 0, u = 0 the result is -1 - 1 - 0 + 0 =
        // -2.
        f[1] = ((-(k * q) - alpha * (q * (q * q))) - c * (p / m)) + u;
    }
    // Row-major, with the derivatives of f[0] first. At q = 1 the entries are 0, 1, -4 and -0.1.
    void jacobian(const double* x, double* j) const {
        const double q = x[0];
        j[0] = 0.0;
        j[1] = 1.0 / m;
        j[2] = -(k + 3.0 * (alpha * (q * q)));
        j[3] = -(c / m);
    }
};

// Linear interpolation within interval k, in the driver's form.
inline double input_at(const std::vector<double>& u, std::size_t k, double theta) {
    // Reads u[k + 1], so k may be at most kPoints - 2. At theta 0 the result is exactly u[k]; at
    // theta 1 rounding may keep it from being exactly u[k + 1].
    const double r = u[k], s = u[k + 1];
    return (s - r) * theta + r;
}

// xs must already hold 2 * kPoints values; q and p of a point lie side by side. The first step has
// slopes 0 and -2, so it goes from (1, 0) to about (1, -0.02).
void native_euler(const Duffing& f, const Problem& pr, std::vector<double>& xs) {
    double x[2] = {pr.x0[0], pr.x0[1]}, k1[2];
    xs[0] = x[0];
    xs[1] = x[1];
    for (std::size_t k = 0; k + 1 < kPoints; ++k) {
        // Taken from the grid instead of kDt, because the difference of two rounded times need not
        // equal kDt exactly.
        const double dt = pr.t[k + 1] - pr.t[k];
        f.rhs(x, input_at(pr.u, k, 0.0), k1);
        x[0] = x[0] + dt * k1[0];
        x[1] = x[1] + dt * k1[1];
        xs[2 * (k + 1)] = x[0];
        xs[2 * (k + 1) + 1] = x[1];
    }
}

void native_rk4(const Duffing& f, const Problem& pr, std::vector<double>& xs) {
    double x[2] = {pr.x0[0], pr.x0[1]}, k1[2], k2[2], k3[2], k4[2], y[2];
    xs[0] = x[0];
    xs[1] = x[1];
    for (std::size_t k = 0; k + 1 < kPoints; ++k) {
        const double dt = pr.t[k + 1] - pr.t[k], half = 0.5 * dt;
        f.rhs(x, input_at(pr.u, k, 0.0), k1);
        // The second and third stages both lie at the middle of the interval and share this input.
        const double um = input_at(pr.u, k, 0.5);
        // Stage states go to y, since x must keep the start of the step until all four slopes are
        // known.
        for (int i = 0; i < 2; ++i) y[i] = x[i] + half * k1[i];
        f.rhs(y, um, k2);
        for (int i = 0; i < 2; ++i) y[i] = x[i] + half * k2[i];
        f.rhs(y, um, k3);
        for (int i = 0; i < 2; ++i) y[i] = x[i] + dt * k3[i];
        f.rhs(y, input_at(pr.u, k, 1.0), k4);
        const double w = dt / 6.0;
        // The slopes are added one at a time, from k1 to k4, and scaled last. Another order would
        // round differently and could break same_bits.
        for (int i = 0; i < 2; ++i) {
            double s = k1[i] + 2.0 * k2[i];
            s = s + 2.0 * k3[i];
            s = s + k4[i];
            x[i] = x[i] + w * s;
        }
        xs[2 * (k + 1)] = x[0];
        xs[2 * (k + 1) + 1] = x[1];
    }
}

// One midpoint step without the retry (it never fails on this problem).
bool native_midpoint_step(const Duffing& f, double* x, double dt, double u) {
    constexpr std::size_t n = 2;
    // Solves xn = x + dt * f((x + xn) / 2, u) by Newton iteration. x is written only on
    // convergence, so a false return leaves it as it was.
    const double half = 0.5 * dt;
    double f0[2], xn[2], xm[2], fm[2], r[2], j[4], m[4];
    std::size_t piv[2];
    f.rhs(x, u, f0);
    // An explicit Euler step gives the first guess.
    for (std::size_t i = 0; i < n; ++i) xn[i] = x[i] + dt * f0[i];
    for (unsigned k = 0;; ++k) {
        for (std::size_t i = 0; i < n; ++i) xm[i] = (x[i] + xn[i]) * 0.5;
        f.rhs(xm, u, fm);
        double res = 0.0, scale = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            r[i] = (xn[i] - x[i]) - dt * fm[i];
            const double ar = std::fabs(r[i]), ax = std::fabs(xn[i]);
            if (ar > res) res = ar;
            if (ax > scale) scale = ax;
        }
        // The tolerance is relative for large states and absolute near zero: with a largest
        // component of 1 it is 2e-10. This test precedes the iteration limit, so the last update
        // is still checked.
        if (res <= (scale + 1.0) * 1e-10) {
            x[0] = xn[0];
            x[1] = xn[1];
            return true;
        }
        // Allows at most 50 updates, and gives up at once when the residual is infinite.
        if (k >= 50 || std::isinf(res)) return false;
        // The Jacobian is renewed at k = 0, 3, 7, 11 and so on. The iterations between reuse the
        // factors, so m and piv must outlive one pass of the loop.
        if (k == 0 || k % 4 == 3) {
            f.jacobian(xm, j);
            // Forms I - dt/2 * J; the half comes from xn entering the midpoint with weight one
            // half. For q = 1 and dt = 0.01 the rows are (1, -0.005) and (0.02, 1.0005).
            for (std::size_t a = 0; a < n; ++a)
                for (std::size_t b = 0; b < n; ++b) m[a * n + b] = (a == b ? 1.0 : 0.0) - j[a * n + b] * half;
            if (!velmo::lu_factorize(m, piv, n)) return false;
        }
        // The solve turns r from the residual into the Newton correction, in place.
        velmo::lu_solve(m, piv, n, r);
        for (std::size_t i = 0; i < n; ++i) xn[i] = xn[i] - r[i];
    }
}

void native_midpoint(const Duffing& f, const Problem& pr, std::vector<double>& xs) {
    double x[2] = {pr.x0[0], pr.x0[1]};
    xs[0] = x[0];
    xs[1] = x[1];
    for (std::size_t k = 0; k + 1 < kPoints; ++k) {
        // The input is sampled at mid-interval and held through the iteration. A failed step ends
        // the program, so no partly filled trajectory is ever compared.
        if (!native_midpoint_step(f, x, pr.t[k + 1] - pr.t[k], input_at(pr.u, k, 0.5))) std::abort();
        xs[2 * (k + 1)] = x[0];
        xs[2 * (k + 1) + 1] = x[1];
    }
}

// Dormand-Prince 5(4), maximum-norm error control, step carried across intervals.
void native_rk45(const Duffing& f, const Problem& pr, std::vector<double>& xs) {
    static constexpr double c[7] = {0.0, 1.0 / 5, 3.0 / 10, 4.0 / 5, 8.0 / 9, 1.0, 1.0};
    // Row s holds the weights of the earlier slopes for stage s. The last row equals b, so the
    // seventh stage is evaluated at the new state; its slope enters only the error estimate.
    static constexpr double a[7][6] = {
        {},
        {1.0 / 5},
        {3.0 / 40, 9.0 / 40},
        {44.0 / 45, -56.0 / 15, 32.0 / 9},
        {19372.0 / 6561, -25360.0 / 2187, 64448.0 / 6561, -212.0 / 729},
        {9017.0 / 3168, -355.0 / 33, 46732.0 / 5247, 49.0 / 176, -5103.0 / 18656},
        {35.0 / 384, 0.0, 500.0 / 1113, 125.0 / 192, -2187.0 / 6784, 11.0 / 84}};
    static constexpr double b[7] = {35.0 / 384, 0.0, 500.0 / 1113, 125.0 / 192,
                                    -2187.0 / 6784, 11.0 / 84, 0.0};
    static constexpr double bh[7] = {5179.0 / 57600, 0.0, 7571.0 / 16695, 393.0 / 640,
                                     -92097.0 / 339200, 187.0 / 2100, 1.0 / 40};
    double e[7];
    // The difference between the fifth and fourth order weights, which gives the error estimate
    // without computing a second solution.
    for (int i = 0; i < 7; ++i) e[i] = b[i] - bh[i];
    const double rtol = 1e-8, atol = 1e-10;

    double x[2] = {pr.x0[0], pr.x0[1]}, K[7][2], y[2], xn[2];
    xs[0] = x[0];
    xs[1] = x[1];
    // Zero means that no step size is known yet, so the first interval is tried in one step.
    double carried = 0.0;
    for (std::size_t k = 0; k + 1 < kPoints; ++k) {
        const double t0 = pr.t[k], t1 = pr.t[k + 1], span = t1 - t0;
        // Rounding can leave t a hair short of t1. Without the margin the loop would go on with a
        // tiny leftover step.
        const double margin = std::max(std::fabs(span), 1.0) * 1e-14;
        double h = carried > 0 ? std::min(carried, span) : span;
        double t = t0;
        for (;;) {
            if (!(t < t1 - margin)) break;
            // Clips the step to end at the grid point, where the state has to be recorded.
            if (t + h > t1) h = t1 - t;
            for (int s = 0; s < 7; ++s) {
                for (int i = 0; i < 2; ++i) {
                    double v = x[i];
                    // The factor a * h is formed before multiplying by the slope, and zero weights
                    // are skipped, not added.
                    for (int jj = 0; jj < s; ++jj)
                        if (a[s][jj] != 0.0) v = v + (a[s][jj] * h) * K[jj][i];
                    y[i] = v;
                }
                // The position within the whole interval, not within the step. The clamp catches
                // rounding that would put the last stages just past t1.
                const double theta = std::clamp((t + c[s] * h - t0) / span, 0.0, 1.0);
                f.rhs(y, input_at(pr.u, k, theta), K[s]);
            }
            double err = 0.0;
            for (int i = 0; i < 2; ++i) {
                double v = x[i], en = 0.0;
                for (int s = 0; s < 7; ++s) v = v + (h * b[s]) * K[s][i];
                for (int s = 0; s < 7; ++s) en = en + (h * e[s]) * K[s][i];
                xn[i] = v;
                // For a state of size 1 the allowed error is 1e-8 + 1e-10 = 1.01e-8. The larger of
                // the old and new values sets the scale.
                const double sc = rtol * std::max(std::fabs(x[i]), std::fabs(v)) + atol;
                const double q = std::fabs(en / sc);
                if (q > err) err = q;
            }
            double factor;
            // An accepted step may change h by a factor from 0.2 to 5: an error of 1/32 gives 0.9
            // * 2 = 1.8.
            if (err <= 1.0) {
                x[0] = xn[0];
                x[1] = xn[1];
                t = t + h;
                factor = err == 0.0 ? 5.0 : std::min(5.0, std::max(0.2, 0.9 * std::pow(err, -0.2)));
            } else {
                // A rejected step leaves t and x alone and is tried again, smaller by a factor
                // from 0.1 to 0.9: an error of 16 gives 0.9 * 0.5 = 0.45.
                factor = std::min(0.9, std::max(0.1, 0.9 * std::pow(err, -0.25)));
            }
            h = factor * h;
        }
        // Already scaled by the last factor, so it may exceed the next interval: a carried 0.05 is
        // cut to a span of 0.01 there.
        carried = h;
        xs[2 * (k + 1)] = x[0];
        xs[2 * (k + 1) + 1] = x[1];
    }
}

void run_native(SolverMethod method, const Duffing& f, const Problem& pr, std::vector<double>& xs) {
    switch (method) {
        case SolverMethod::Euler: native_euler(f, pr, xs); break;
        case SolverMethod::Rk4: native_rk4(f, pr, xs); break;
        case SolverMethod::Rk45: native_rk45(f, pr, xs); break;
        case SolverMethod::Midpoint: native_midpoint(f, pr, xs); break;
    }
}

// ---------------------------------------------------------------- benchmarks

velmo::SimResult run_engine(SolverMethod method, bool record,
                            velmo::Cancellation* cancel = nullptr) {
    const Problem& pr = problem();
    velmo::InputSeries inputs;
    // A view, not a copy. The model has one input, so each value is a row of its own.
    inputs.rows = std::span<const double>(pr.u);
    // Must be linear to match input_at in the native runs.
    inputs.interp = velmo::InputInterp::Linear;
    velmo::SolverOptions opt;
    opt.record_energy = record;
    opt.record_outputs = record;
    opt.cancel = cancel;
    auto r = velmo::simulate(model(), pr.x0, pr.t, inputs, method, opt);
    // A failed run ends the program, so callers need no error path.
    if (!r) std::abort();
    return std::move(r).value();
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    // Stricter than ==, as it tells 0.0 from -0.0. The size test comes first so that memcmp stays
    // inside both arrays.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

void BM_Engine(benchmark::State& state, SolverMethod method, bool record) {
    std::uint64_t rhs_evals = 0;
    for (auto _ : state) {
        velmo::SimResult r = run_engine(method, record);
        // Each iteration repeats the same run, so the count of the last one stands for all.
        rhs_evals = r.stats.rhs_evals;
        benchmark::DoNotOptimize(r.x.data());
    }
    state.counters["rhs_evals"] = static_cast<double>(rhs_evals);
    // An item is one grid interval, 999 per run, whatever number of internal steps the method
    // takes.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kPoints - 1));
}

// The same runs with a watcher that never stops them, looking as often as the
// Python module's does: what watching for Ctrl-C costs the checkpoints.
bool never_stop(void*) noexcept { return false; }

void BM_EngineWatched(benchmark::State& state, SolverMethod method) {
    // One watcher serves all iterations and the comparison run after them; it asks never_stop at
    // intervals of 25 ms.
    velmo::Cancellation cancel(&never_stop, nullptr, std::chrono::milliseconds(25));
    for (auto _ : state) {
        velmo::SimResult r = run_engine(method, false, &cancel);
        benchmark::DoNotOptimize(r.x.data());
    }
    // Two more runs after timing, compared over the states at all grid points.
    state.counters["same_bits"] =
        same_bits(run_engine(method, false, &cancel).x, run_engine(method, false).x) ? 1.0 : 0.0;
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kPoints - 1));
}

void BM_Native(benchmark::State& state, SolverMethod method) {
    const Problem& pr = problem();
    const Duffing f;
    for (auto _ : state) {
        std::vector<double> xs(2 * kPoints);  // the engine allocates its result too
        run_native(method, f, pr, xs);
        benchmark::DoNotOptimize(xs.data());
    }
    // Repeated outside the loop because the timed vectors are gone by now. The comparison covers
    // the whole trajectory, not just its end.
    std::vector<double> xs(2 * kPoints);
    run_native(method, f, pr, xs);
    state.counters["same_bits"] = same_bits(xs, run_engine(method, false).x) ? 1.0 : 0.0;
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kPoints - 1));
}

// Engine and native runs of a method are registered in turn, with recording off because the native
// run stores only states.
BENCHMARK_CAPTURE(BM_Engine, euler, SolverMethod::Euler, false);
BENCHMARK_CAPTURE(BM_Native, euler, SolverMethod::Euler);
BENCHMARK_CAPTURE(BM_Engine, rk4, SolverMethod::Rk4, false);
BENCHMARK_CAPTURE(BM_Native, rk4, SolverMethod::Rk4);
BENCHMARK_CAPTURE(BM_Engine, midpoint, SolverMethod::Midpoint, false);
BENCHMARK_CAPTURE(BM_Native, midpoint, SolverMethod::Midpoint);
BENCHMARK_CAPTURE(BM_Engine, rk45, SolverMethod::Rk45, false);
BENCHMARK_CAPTURE(BM_Native, rk45, SolverMethod::Rk45);

// Compare these with the BM_Engine runs above, which differ only in having no watcher.
BENCHMARK_CAPTURE(BM_EngineWatched, euler, SolverMethod::Euler);
BENCHMARK_CAPTURE(BM_EngineWatched, rk4, SolverMethod::Rk4);
BENCHMARK_CAPTURE(BM_EngineWatched, midpoint, SolverMethod::Midpoint);
BENCHMARK_CAPTURE(BM_EngineWatched, rk45, SolverMethod::Rk45);

// The difference from the plain runs of the same method is the cost of recording energy and
// outputs.
BENCHMARK_CAPTURE(BM_Engine, euler_recording, SolverMethod::Euler, true);
BENCHMARK_CAPTURE(BM_Engine, midpoint_recording, SolverMethod::Midpoint, true);

}  // namespace
