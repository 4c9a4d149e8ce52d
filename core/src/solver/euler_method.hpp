#pragma once
// Explicit Euler, written once for every scalar type (see scalar.hpp).

#include <cstddef>

namespace velmo {

struct EulerMethod {
    // The fractions of the interval at which the step's input vectors are
    // taken, in the order the step selects them (f.inputs(i)).
    static constexpr double kInputAt[] = {0.0};
    // Derivative evaluations per step.
    static constexpr std::size_t kStages = 1;
    // Vectors of n values the step works in.
    static constexpr std::size_t kWorkVectors = 1;

    // Advances x (n values) in place from t by dt. f: the derivative, with
    // f.inputs(i) selecting input vector i for the evaluations that follow
    // and f(y, tau, out) evaluating at y with them.
    template <class S, class Dim, class Rhs>
    static void step(Rhs& f, Dim n, S* x, S t, S dt, S* work) {
        S* k1 = work;
        f.inputs(0);
        f(x, t, k1);
        for (std::size_t i = 0; i < n; ++i) x[i] = x[i] + dt * k1[i];
    }
};

}  // namespace velmo
