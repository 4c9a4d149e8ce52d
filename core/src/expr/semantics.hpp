#pragma once
// What each operator computes on doubles. Every evaluator (the reference
// loop, the graph interpreter, the load-time constant folding) calls these
// very functions, and machine code calls them by address, so a value is the
// same bits whichever of them produced it.
//
// The operators machine code computes inline are written once for any value
// type S of common/scalar.hpp's kind: double, or lanes of doubles
// (common/lanes.hpp), where each lane gets the double's result. The C
// library's functions and the others machine code calls are functions of
// doubles, called once per lane (operators.hpp).

#include <cmath>
#include <math.h>

#include "common/lanes.hpp"
#include "common/scalar.hpp"
#include "expr/piecewise.hpp"

namespace velmo::ops {

// The C library's own functions: machine code calls them by these addresses.
using ::cos;
using ::exp;
using ::log;
using ::sin;
using ::sqrt;
using ::tanh;
// Exactly rounded, so the instruction on several lanes is the function on each.
template <int W>
Lanes<W> sqrt(Lanes<W> x) {
    return per_lane([](double a) { return std::sqrt(a); }, x);
}

template <class S>
S neg(S x) { return -x; }
template <class S>
S abs(S x) { return abs_of(x); }

// +0.0 for either zero, NaN for NaN, otherwise 1.0 with the sign of x.
inline double sign(double x) {
    if (x == 0.0) return 0.0;
    if (std::isnan(x)) return x;
    return std::copysign(1.0, x);
}

template <class S>
S add(S a, S b) { return a + b; }
template <class S>
S sub(S a, S b) { return a - b; }
template <class S>
S mul(S a, S b) { return a * b; }
template <class S>
S div(S a, S b) { return a / b; }

// Exponent exactly 2 squares exactly; anything else is the C library's pow.
inline double pow(double a, double b) { return (b == 2.0) ? a * a : std::pow(a, b); }

// Plain comparisons, not IEEE maxNum/minNum: a NaN makes the comparison false.
template <class S>
S max(S a, S b) { return select(b <= a, a, b); }
template <class S>
S min(S a, S b) { return select(a <= b, a, b); }
template <class S>
S gt(S a, S b) { return select(a > b, S(1.0), S(0.0)); }
// A NaN condition counts as non-zero.
template <class S>
S where(S c, S a, S b) { return select(c != S(0.0), a, b); }

// pw: the piecewise polynomial of its table.
using velmo::eval_piecewise;

}  // namespace velmo::ops
