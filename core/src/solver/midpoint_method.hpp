#pragma once
// The arithmetic of the implicit midpoint rule, written once for every
// scalar type (see scalar.hpp and euler_method.hpp): the predictor, the
// residual at the midpoint, the iteration matrix, its factors and the Newton
// iteration with them. The schedule of the iteration (when the Jacobian is
// refreshed) and its convergence test are written here once too, on doubles,
// for the drivers (midpoint_stepper.hpp for one run, lockstep.cpp per lane);
// the control flow (retries, failures, stops) stays with them.

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "common/scalar.hpp"
#include "solver/lu_impl.hpp"

namespace velmo {

struct MidpointMethod {
    // Every attempt, also the half steps of a retry, sees the inputs of the
    // middle of the caller's interval.
    static constexpr double kInputAt[] = {0.5};
    // Derivative evaluations of the opening (predictor and first residual).
    static constexpr std::size_t kOpeningStages = 2;
    // The pieces of machine code of an attempt (step_code.hpp): everything
    // up to the first convergence test, a Newton iteration with fresh or
    // with kept factors, and for one run the opening together with the
    // first iteration (lanes decide per lane between the two, so they run
    // only the first three).
    enum Piece : std::size_t {
        kOpening,
        kFreshIteration,
        kKeptIteration,
        kLanePieces,
        kFirstIteration = kLanePieces,
        kPieces
    };

    // The predictor: an explicit step with the slope at the midpoint time tm.
    template <class S, class Dim, class Rhs>
    static void predict(Rhs& f, Dim n, const S* x, S tm, S dt, S* f0, S* xn) {
        f(x, tm, f0);
        for (std::size_t i = 0; i < n; ++i) xn[i] = x[i] + dt * f0[i];
    }

    // The midpoint xm of x and the iterate xn, the derivative fm there and
    // the residual r = (xn - x) - dt fm.
    template <class S, class Dim, class Rhs>
    static void residual(Rhs& f, Dim n, const S* x, const S* xn, S tm, S dt, S* xm, S* fm, S* r) {
        for (std::size_t i = 0; i < n; ++i) xm[i] = (x[i] + xn[i]) * 0.5;
        f(xm, tm, fm);
        for (std::size_t i = 0; i < n; ++i) r[i] = (xn[i] - x[i]) - dt * fm[i];
    }

    // I - (dt/2) J, row-major; delta is +0.0 off the diagonal, so a zero
    // product gives +0.0.
    template <class S, class Dim>
    static void iteration_matrix(Dim n, const S* jac, S half, S* m) {
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = 0; j < n; ++j) {
                const S delta = i == j ? 1.0 : 0.0;
                m[i * n + j] = delta - jac[i * n + j] * half;
            }
        }
    }

    // xn - r, with r the solution of the Newton system.
    template <class S, class Dim>
    static void correct(Dim n, S* xn, const S* r) {
        for (std::size_t i = 0; i < n; ++i) xn[i] = xn[i] - r[i];
    }

    // What the convergence test reads of a residual: the largest magnitudes
    // of r and of the iterate, maxima that skip NaN (a comparison with NaN
    // is false, so a NaN never replaces the running value).
    template <class S, class Dim>
    static void convergence(Dim n, const S* r, const S* xn, S& res, S& scale) {
        res = 0.0;
        scale = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            res = running_max(res, abs_of(r[i]));
            scale = running_max(scale, abs_of(xn[i]));
        }
    }

    // The iteration matrix of jac, factorised into m and pivots; false where
    // it is singular (or stop() said to stop, see lu_impl.hpp).
    template <class S, class Dim, class Stop = lu_detail::NeverStop>
    static auto factor(Dim n, const S* jac, S half, S* m, lu_detail::Row<S>* pivots, Stop&& stop = {}) {
        iteration_matrix(n, jac, half, m);
        return lu_detail::factorize(m, pivots, n, stop);
    }

    // One Newton iteration after a failed test, with the factors of the
    // iteration matrix: the correction of xn by the solution of the system
    // (r is overwritten by it), then the residual at the new iterate and
    // what the next test reads of it.
    template <class S, class Dim, class Rhs>
    static void iterate(Rhs& f, Dim n, const S* x, S tm, S dt, const S* m,
                        const lu_detail::Row<S>* pivots, S* xn, S* xm, S* fm, S* r, S& res,
                        S& scale) {
        lu_detail::solve(m, pivots, n, r);
        correct(n, xn, r);
        residual(f, n, x, xn, tm, dt, xm, fm, r);
        convergence(n, r, xn, res, scale);
    }

    // The Jacobian (and the factors) are made anew before the first
    // iteration and every fourth after it; in between the iteration goes on
    // with the kept factors.
    static bool fresh_factors(std::uint64_t k) { return k == 0 || k % 4 == 3; }

    enum class Verdict : std::uint8_t { Iterate, Converged, InfiniteResidual, Exhausted };

    // The convergence test after k iterations.
    static Verdict verdict(double res, double scale, double newton_tol, std::uint64_t k,
                           std::uint64_t max_newton) {
        const double tol = (scale + 1.0) * newton_tol;
        if (std::isinf(res)) return Verdict::InfiniteResidual;
        if (res <= tol) return Verdict::Converged;
        if (k >= max_newton) return Verdict::Exhausted;
        return Verdict::Iterate;
    }
};

}  // namespace velmo
