#pragma once
// What each operator computes on doubles. The interpreters, the load-time
// constant folding and the helpers that machine code calls all use these very
// functions, so a value is the same bits whichever of them produced it.

#include <cmath>

namespace velmo::ops {

inline double neg(double x) { return -x; }
inline double abs(double x) { return std::fabs(x); }

// +0.0 for either zero, NaN for NaN, otherwise 1.0 with the sign of x.
inline double sign(double x) {
    if (x == 0.0) return 0.0;
    if (std::isnan(x)) return x;
    return std::copysign(1.0, x);
}

// Exponent exactly 2 squares exactly; anything else is the C library's pow.
inline double pow(double a, double b) { return (b == 2.0) ? a * a : std::pow(a, b); }

// Plain comparisons, not IEEE maxNum/minNum: a NaN makes the comparison false.
inline double max(double a, double b) { return (b <= a) ? a : b; }
inline double min(double a, double b) { return (a <= b) ? a : b; }
inline double gt(double a, double b) { return (a > b) ? 1.0 : 0.0; }
// A NaN condition counts as non-zero.
inline double where(double c, double a, double b) { return (c != 0.0) ? a : b; }

// Out-of-line copies for machine code to call by address. The C library
// functions themselves (exp, log, ...) are called by their own addresses.
double call_pow(double a, double b);  // the exponent-2 rule included
double call_sign(double x);

}  // namespace velmo::ops
