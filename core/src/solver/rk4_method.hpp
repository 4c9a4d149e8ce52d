#pragma once
// Classical fourth-order Runge-Kutta, written once for every scalar type
// (see scalar.hpp and euler_method.hpp for the shape of a method).

#include <cstddef>

namespace velmo {

struct Rk4Method {
    // The third stage deliberately reuses the second stage's inputs.
    static constexpr double kInputAt[] = {0.0, 0.5, 1.0};
    static constexpr std::size_t kStages = 4;
    static constexpr std::size_t kWorkVectors = 5;

    template <class S, class Dim, class Rhs>
    static void step(Rhs& f, Dim n, S* x, S t, S dt, S* work) {
        S* k1 = work;
        S* k2 = k1 + n;
        S* k3 = k2 + n;
        S* k4 = k3 + n;
        S* y = k4 + n;
        const S half = 0.5 * dt;

        f.inputs(0);
        f(x, t, k1);

        for (std::size_t i = 0; i < n; ++i) y[i] = x[i] + half * k1[i];
        f.inputs(1);
        f(y, t + half, k2);

        for (std::size_t i = 0; i < n; ++i) y[i] = x[i] + half * k2[i];
        f(y, t + half, k3);

        for (std::size_t i = 0; i < n; ++i) y[i] = x[i] + dt * k3[i];
        f.inputs(2);
        f(y, t + dt, k4);

        // The summation order is fixed so that every build produces the same bits.
        const S w = dt / 6.0;
        for (std::size_t i = 0; i < n; ++i) {
            S s = k1[i] + 2.0 * k2[i];
            s = s + 2.0 * k3[i];
            s = s + k4[i];
            x[i] = x[i] + w * s;
        }
    }
};

}  // namespace velmo
