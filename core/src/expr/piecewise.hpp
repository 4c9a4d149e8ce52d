#pragma once
// The piecewise polynomial of the `pw` operator: a table of knots and one
// quadratic per segment, evaluated in the segment's local coordinate.

#include <array>
#include <vector>

namespace velmo {

struct PiecewiseTable {
    std::vector<double> knots;                 // strictly increasing, at least two
    std::vector<std::array<double, 3>> coefs;  // one (c0, c1, c2) per segment
};

// The piecewise polynomial of one table at x (NaN for a NaN x).
double eval_piecewise(const PiecewiseTable& table, double x);

}  // namespace velmo
