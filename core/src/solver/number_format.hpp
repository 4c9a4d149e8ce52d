#pragma once
// Number texts used inside messages.

#include <string>

namespace velmo {

// Shortest decimal that reads back as the same double, never with an exponent:
// 0.5, 2, 0.0000001, -0; NaN, inf, -inf.
std::string format_fixed(double value);

// Fixed-digit exponent form: 1.235e-4 (3 digits), 1.0e-10 (1 digit), 5.000e0,
// 0.000e0; NaN, inf, -inf.
std::string format_exponent(double value, int digits);

}  // namespace velmo
