#pragma once
// The value type of the generic steps (solver/*_method.hpp,
// model/difference_jacobian.hpp). Each step is
// written once over a scalar type S and instantiated for:
//   double  the stages run one by one on the model's evaluations;
//   Traced  (solver/traced.hpp) the same operations are recorded as graph
//           nodes, which become the whole step's machine code.
// Besides + - * / with S and double operands, S provides the functions
// below. Comparisons yield a condition (bool for double) that only select
// consumes, so that a type holding several lanes can pick per lane; control
// flow that depends on values (acceptance, convergence) stays with the
// drivers, outside the generic arithmetic.

#include <cmath>

namespace velmo {

inline double abs_of(double x) { return std::fabs(x); }
inline bool greater(double a, double b) { return a > b; }
inline bool is_nan(double x) { return std::isnan(x); }
inline double select(bool c, double a, double b) { return c ? a : b; }
inline bool differs(double a, double b) { return a != b; }
// Non-zero, NaN included (as where reads a condition).
inline bool nonzero(double x) { return x != 0.0; }
inline bool both(bool a, bool b) { return a && b; }
// Whether the condition may hold for some lane: code that merely selects
// by it can be skipped otherwise (always taken for traced values, whose
// conditions are only known when the code runs).
inline bool any_lane(bool c) { return c; }
// Whether it holds for every lane (never known of traced values).
inline bool all_lanes(bool c) { return c; }

// The larger of a and b where a NaN operand gives way to the other one.
template <class S>
S max_skip_nan(S a, S b) {
    return select(is_nan(a), b, select(is_nan(b), a, select(greater(b, a), b, a)));
}

// The running maximum of a norm: a NaN q fails the comparison and leaves it.
template <class S>
S running_max(S running, S q) {
    return select(greater(q, running), q, running);
}

}  // namespace velmo
