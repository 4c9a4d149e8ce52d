// The lane type against the scalar functions it stands in for: every lane of
// every operation must be the bits the same operation gives on that lane's
// double, with the awkward values in some lanes and ordinary ones in others.

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "common/lanes.hpp"
#include "common/scalar.hpp"

namespace velmo {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// A quiet NaN with a payload and the sign bit set.
const double kOddNaN = std::bit_cast<double>(std::uint64_t{0xfffc000000000123});

const std::vector<double> kValues = {0.0,  -0.0, 1.5,     -2.25, kInf, -kInf, kNaN,
                                     kOddNaN, 1e-310, -1e300, 3.0, 0.5};

std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }
// NaN payloads and signs are not part of the contract (IEEE leaves them
// open, and a compiler may swap the operands of a commutative operation);
// every other bit is.
bool same_bits(double a, double b) { return (std::isnan(a) && std::isnan(b)) || bits(a) == bits(b); }

template <int W>
Lanes<W> lanes_from(std::size_t start) {
    Lanes<W> r;
    for (int l = 0; l < W; ++l) r.set(l, kValues[(start + static_cast<std::size_t>(l) * 5) % kValues.size()]);
    return r;
}

template <class T>
class LaneType : public ::testing::Test {};
using Widths = ::testing::Types<Lanes<2>, Lanes<4>>;
TYPED_TEST_SUITE(LaneType, Widths);

// Each lane of f on lanes equals g on that lane's doubles, for operand
// lanes drawn from every rotation of the special values.
template <class L, class FL, class FD>
void expect_per_lane(FL on_lanes, FD on_doubles, const char* what) {
    constexpr int W = L::width;
    for (std::size_t i = 0; i < kValues.size(); ++i) {
        for (std::size_t j = 0; j < kValues.size(); ++j) {
            const L a = lanes_from<W>(i), b = lanes_from<W>(j);
            const L r = on_lanes(a, b);
            for (int l = 0; l < W; ++l) {
                EXPECT_TRUE(same_bits(r[l], on_doubles(a[l], b[l])))
                    << what << " lane " << l << " of (" << a[l] << ", " << b[l] << ")";
            }
        }
    }
}

TYPED_TEST(LaneType, EveryOperationIsTheScalarOnePerLane) {
    using L = TypeParam;
    expect_per_lane<L>([](L a, L b) { return a + b; }, [](double a, double b) { return a + b; }, "+");
    expect_per_lane<L>([](L a, L b) { return a - b; }, [](double a, double b) { return a - b; }, "-");
    expect_per_lane<L>([](L a, L b) { return a * b; }, [](double a, double b) { return a * b; }, "*");
    expect_per_lane<L>([](L a, L b) { return a / b; }, [](double a, double b) { return a / b; }, "/");
    expect_per_lane<L>([](L a, L) { return -a; }, [](double a, double) { return -a; }, "negation");
    expect_per_lane<L>([](L a, L) { return abs_of(a); }, [](double a, double) { return abs_of(a); },
                       "abs_of");
    expect_per_lane<L>([](L a, L) { return sqrt(a); }, [](double a, double) { return std::sqrt(a); },
                       "sqrt");
    expect_per_lane<L>([](L a, L) { return exp(a); }, [](double a, double) { return std::exp(a); },
                       "exp");
    expect_per_lane<L>([](L a, L) { return tanh(a); }, [](double a, double) { return std::tanh(a); },
                       "tanh");
    expect_per_lane<L>([](L a, L b) { return pow(a, b); },
                       [](double a, double b) { return std::pow(a, b); }, "pow");
    // Mixed with a double constant, as the generic steps write it.
    expect_per_lane<L>([](L a, L b) { return 0.5 * a - b / 3.0; },
                       [](double a, double b) { return 0.5 * a - b / 3.0; }, "constants");
}

TYPED_TEST(LaneType, SelectionsFollowTheScalarComparisons) {
    using L = TypeParam;
    expect_per_lane<L>([](L a, L b) { return select(greater(a, b), a, b); },
                       [](double a, double b) { return select(greater(a, b), a, b); }, "greater");
    expect_per_lane<L>([](L a, L b) { return select(is_nan(a), b, a); },
                       [](double a, double b) { return select(is_nan(a), b, a); }, "is_nan");
    expect_per_lane<L>([](L a, L b) { return max_skip_nan(a, b); },
                       [](double a, double b) { return max_skip_nan(a, b); }, "max_skip_nan");
    expect_per_lane<L>([](L a, L b) { return running_max(a, b); },
                       [](double a, double b) { return running_max(a, b); }, "running_max");
    // The comparisons of C, a NaN making all but != false.
    expect_per_lane<L>([](L a, L b) { return select(a <= b, L(1.0), L(0.0)); },
                       [](double a, double b) { return a <= b ? 1.0 : 0.0; }, "<=");
    expect_per_lane<L>([](L a, L b) { return select(a != b, L(1.0), L(0.0)); },
                       [](double a, double b) { return a != b ? 1.0 : 0.0; }, "!=");
    expect_per_lane<L>([](L a, L b) { return select(a == b, L(1.0), L(0.0)); },
                       [](double a, double b) { return a == b ? 1.0 : 0.0; }, "==");
    expect_per_lane<L>([](L a, L b) { return select((a < b) | (a >= b), L(1.0), L(0.0)); },
                       [](double a, double b) { return (a < b || a >= b) ? 1.0 : 0.0; }, "ordered");
    expect_per_lane<L>([](L a, L b) { return select((!(a < b)) & (b < a), L(1.0), L(0.0)); },
                       [](double a, double b) { return (!(a < b) && b < a) ? 1.0 : 0.0; }, "and-not");
}

TYPED_TEST(LaneType, SlotsAreLaneMinorAndConstantsAreBitExact) {
    using L = TypeParam;
    constexpr int W = L::width;
    alignas(32) double slots[2 * W];
    for (int i = 0; i < 2 * W; ++i) slots[i] = kValues[static_cast<std::size_t>(i)];
    const L second = L::load(slots + W);
    for (int l = 0; l < W; ++l) EXPECT_EQ(bits(second[l]), bits(kValues[static_cast<std::size_t>(W + l)]));
    alignas(32) double back[W];
    second.store(back);
    for (int l = 0; l < W; ++l) EXPECT_EQ(bits(back[l]), bits(kValues[static_cast<std::size_t>(W + l)]));

    const L splat(kOddNaN);
    for (int l = 0; l < W; ++l) EXPECT_EQ(bits(splat[l]), bits(kOddNaN));

    const auto mask = lanes_from<W>(0) > L(1.0);
    bool any = false, all = true;
    for (int l = 0; l < W; ++l) {
        EXPECT_EQ(mask[l], lanes_from<W>(0)[l] > 1.0);
        any = any || mask[l];
        all = all && mask[l];
    }
    EXPECT_EQ(mask.any(), any);
    EXPECT_EQ(mask.all(), all);
    EXPECT_EQ(kLanesOf<L>, W);
    EXPECT_EQ(kLanesOf<double>, 1);
}

// Slots of every lane turned into each lane's run of slots, every bit moved
// (NaN payloads included), and the bits of a lane as they are.
TYPED_TEST(LaneType, TransposeMovesEveryBitAndBitsAreTheLanes) {
    using L = TypeParam;
    constexpr int W = L::width;
    for (std::size_t start = 0; start < kValues.size(); ++start) {
        L s[W];
        for (int j = 0; j < W; ++j) s[j] = lanes_from<W>(start + static_cast<std::size_t>(j));
        L before[W];
        for (int j = 0; j < W; ++j) before[j] = s[j];
        for (int j = 0; j < W; ++j) {
            for (int l = 0; l < W; ++l) {
                EXPECT_EQ(static_cast<std::uint64_t>(s[j].bits()[l]), bits(s[j][l]));
            }
        }
        L::transpose(s);
        for (int l = 0; l < W; ++l) {
            for (int j = 0; j < W; ++j) {
                EXPECT_EQ(bits(s[l][j]), bits(before[j][l])) << "lane " << l << " slot " << j;
            }
        }
    }
}

}  // namespace
}  // namespace velmo
