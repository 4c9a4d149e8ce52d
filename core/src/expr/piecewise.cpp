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
    // The segment is the last knot not greater than x, clamped to 0 .. m-1:
    // with increasing knots, the number of inner knots k[1 .. m-1] not
    // greater than x. They are counted by halving a window whose length
    // alone sets the number of rounds, so the loop's branch is always
    // predicted and the choice in each round is a conditional move: a
    // search whose rounds depend on x mispredicts on most calls.
    const double* base = k.data() + 1;
    std::size_t len = m - 1;
    std::size_t s = 0;
    if (len > 0) {
        while (len > 1) {
            const std::size_t half = len / 2;
            base = base[half] <= x ? base + half : base;
            len -= half;
        }
        s = static_cast<std::size_t>(base - (k.data() + 1)) + (*base <= x ? 1 : 0);
    }
    const double d = x - k[s];
    const std::array<double, 3>& c = table.coefs[s];
    return ((c[2] * d) + c[1]) * d + c[0];
}

}  // namespace velmo
