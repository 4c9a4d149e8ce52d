#pragma once
// The arithmetic of the implicit midpoint rule, written once for every
// scalar type (see scalar.hpp and euler_method.hpp): the predictor, the
// residual at the midpoint, the iteration matrix and the Newton correction.
// The iteration itself (convergence, refreshing the Jacobian, the LU
// solution, retries) depends on the values and stays with the driver
// (midpoint_stepper.hpp).

#include <cstddef>

namespace velmo {

struct MidpointMethod {
    // Every attempt, also the half steps of a retry, sees the inputs of the
    // middle of the caller's interval.
    static constexpr double kInputAt[] = {0.5};
    // Derivative evaluations of the opening (predictor and first residual).
    static constexpr std::size_t kOpeningStages = 2;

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
};

}  // namespace velmo
