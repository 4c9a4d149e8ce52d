#pragma once
// The operators of model expressions that are more than one machine
// instruction, with the engine's exact semantics, for code generated from
// model documents. Each is one comparison or call away from the interpreter's
// own case, so the generated code computes the same bits.

#include <cmath>
#include <cstddef>
#include <limits>

namespace velmo_gen {

// +0.0 for either zero, NaN for NaN, otherwise 1.0 with the sign of x.
inline double vm_sign(double x) noexcept {
    if (x == 0.0) return 0.0;
    if (std::isnan(x)) return x;
    return std::copysign(1.0, x);
}

// An exponent of exactly 2 squares the base; everything else is the C library.
inline double vm_pow(double a, double b) noexcept { return b == 2.0 ? a * a : std::pow(a, b); }

// Plain comparisons, not IEEE maximum/minimum: a NaN operand selects b.
inline double vm_max(double a, double b) noexcept { return b <= a ? a : b; }
inline double vm_min(double a, double b) noexcept { return a <= b ? a : b; }
inline double vm_gt(double a, double b) noexcept { return a > b ? 1.0 : 0.0; }

// A NaN condition counts as not zero and selects a.
inline double vm_where(double c, double a, double b) noexcept { return c != 0.0 ? a : b; }

// Piecewise quadratic over knots k[0..m]: the segment is the last knot not
// greater than x, clamped to 0 .. m-1; Horner form in d = x - k[s].
inline double vm_pw(const double* k, const double (*c)[3], std::size_t m, double x) noexcept {
    if (std::isnan(x)) return std::numeric_limits<double>::quiet_NaN();
    std::size_t s;
    if (x >= k[m]) {
        s = m - 1;
    } else if (x < k[1]) {
        s = 0;
    } else {
        std::size_t lo = 1, hi = m;
        while (hi - lo > 1) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (k[mid] <= x) {
                lo = mid;
            } else {
                hi = mid;
            }
        }
        s = lo;
    }
    const double d = x - k[s];
    return ((c[s][2] * d) + c[s][1]) * d + c[s][0];
}

}  // namespace velmo_gen
