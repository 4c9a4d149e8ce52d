#pragma once
// What each operator computes on doubles. Every evaluator (the reference
// loop, the graph interpreter, the load-time constant folding) calls these
// very functions, and machine code calls them by address, so a value is the
// same bits whichever of them produced it.

#include <cmath>
#include <math.h>

#include "expr/piecewise.hpp"

namespace velmo::ops {

// The C library's own functions: machine code calls them by these addresses.
using ::cos;
using ::exp;
using ::log;
using ::sin;
using ::sqrt;
using ::tanh;

inline double neg(double x) { return -x; }
inline double abs(double x) { return std::fabs(x); }

// +0.0 for either zero, NaN for NaN, otherwise 1.0 with the sign of x.
inline double sign(double x) {
    if (x == 0.0) return 0.0;
    if (std::isnan(x)) return x;
    return std::copysign(1.0, x);
}

inline double add(double a, double b) { return a + b; }
inline double sub(double a, double b) { return a - b; }
inline double mul(double a, double b) { return a * b; }
inline double div(double a, double b) { return a / b; }

// Exponent exactly 2 squares exactly; anything else is the C library's pow.
inline double pow(double a, double b) { return (b == 2.0) ? a * a : std::pow(a, b); }

// Plain comparisons, not IEEE maxNum/minNum: a NaN makes the comparison false.
inline double max(double a, double b) { return (b <= a) ? a : b; }
inline double min(double a, double b) { return (a <= b) ? a : b; }
inline double gt(double a, double b) { return (a > b) ? 1.0 : 0.0; }
// A NaN condition counts as non-zero.
inline double where(double c, double a, double b) { return (c != 0.0) ? a : b; }

// pw: the piecewise polynomial of its table.
using velmo::eval_piecewise;

}  // namespace velmo::ops
