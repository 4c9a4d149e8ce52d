/*
 * Gives the inline pow and sign ordinary functions with unchanged results.
 */
#include "expr/semantics.hpp"

namespace velmo::ops {

double call_pow(double a, double b) { return pow(a, b); }
double call_sign(double x) { return sign(x); }

}  // namespace velmo::ops
