#pragma once
// The forward-difference Jacobian, written once for every scalar type: on
// doubles for Model::jacobian_differences_from, on traced values for the
// machine code of an implicit step's opening (solver/step_tracing.cpp).

#include <cstddef>

#include "common/scalar.hpp"

namespace velmo {

// out[j*n + i] = (f(x + h_i e_i)[j] - fx[j]) / h_i with h_i = (|x_i| + 1) * 1e-7:
// the divisor is h as computed, not the represented difference
// (x_i + h) - x_i. f(y, out) evaluates the derivative at y; xp and f1 are n
// values of scratch each. Large models spend long in here, so `stop` is
// asked before every column; false when it said stop (out is then partial).
struct NeverStop {
    constexpr bool operator()() const { return false; }
};

template <class S, class F, class Dim, class Stop = NeverStop>
bool difference_jacobian(F&& f, Dim n, const S* x, const S* fx, S* xp, S* f1, S* out,
                         Stop&& stop = {}) {
    for (std::size_t i = 0; i < n; ++i) xp[i] = x[i];
    for (std::size_t i = 0; i < n; ++i) {
        if (stop()) return false;
        const S h = (abs_of(x[i]) + 1.0) * 1e-7;
        xp[i] = x[i] + h;
        f(xp, f1);
        xp[i] = x[i];
        for (std::size_t j = 0; j < n; ++j) out[j * n + i] = (f1[j] - fx[j]) / h;
    }
    return true;
}

}  // namespace velmo
