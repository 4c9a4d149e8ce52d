#include "expr/piecewise.hpp"

#include <cmath>
#include <cstddef>
#include <limits>

namespace velmo {

double eval_piecewise(const PiecewiseTable& table, double x) {
    const std::vector<double>& k = table.knots;
    const std::size_t m = k.size() - 1;
    // A NaN compares false everywhere, so no segment would be found for it.
    if (std::isnan(x)) return std::numeric_limits<double>::quiet_NaN();
    std::size_t s;
    if (x >= k[m]) {
        s = m - 1;
    } else if (x < k[1]) {
        s = 0;
    } else {
        // Invariant k[lo] <= x < k[hi]: s is the last knot not greater than x.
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
    const std::array<double, 3>& c = table.coefs[s];
    return ((c[2] * d) + c[1]) * d + c[0];
}

}  // namespace velmo
