/*
 * Checks single operators, piecewise tables, validation and whole programs against expected values
 * written out by hand or computed in the test. Most cases build a postfix program with make,
 * evaluate it with run and compare through expect_same, which also tells the sign of a zero. The
 * tests of segment search and rounding call eval_piecewise directly, so that no program stands
 * between the table and the result. Validation cases go to Program::from_parts themselves, because
 * make expects success.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "expr/program.hpp"

namespace velmo {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// For programs that must be valid: a rejected one fails the test with the validator's message. The
// error is read only when there is one.
Program make(std::vector<Instruction> ins, std::vector<PiecewiseTable> tables = {}) {
    auto p = Program::from_parts(std::move(ins), std::move(tables));
    EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().message);
    return std::move(p).value();
}

// Starts from an empty stack each time, so no case depends on an earlier one. The default empty
// table suits programs without refs.
double run(const Program& p, std::vector<double> table = {}) {
    std::vector<double> stack;
    return p.eval(table, stack);
}

// Same bits, so that signed zeros and NaN are told apart.
void expect_same(double expected, double actual) {
    // NaN compares unequal even to itself, so it needs its own branch.
    if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(actual)) << actual;
    } else {
        EXPECT_EQ(expected, actual);
        // The comparison above takes 0.0 and -0.0 as equal; only the sign bit separates them.
        EXPECT_EQ(std::signbit(expected), std::signbit(actual)) << actual;
    }
}

struct UnaryCase {
    OpCode op;
    double x;
    double expected;
};

class UnaryOps : public ::testing::TestWithParam<UnaryCase> {};

TEST_P(UnaryOps, Result) {
    const UnaryCase c = GetParam();
    expect_same(c.expected, run(make({Instruction::constant(c.x), Instruction::plain(c.op)})));
}

// Sign turns both zeros into +0.0 but passes NaN through. The Exp, Tanh, Sin and Cos rows take
// their expected value from the standard library and must match it exactly, with no tolerance.
INSTANTIATE_TEST_SUITE_P(
    Table, UnaryOps,
    ::testing::Values(UnaryCase{OpCode::Neg, 0.0, -0.0}, UnaryCase{OpCode::Neg, -0.0, 0.0},
                      UnaryCase{OpCode::Neg, 2.5, -2.5}, UnaryCase{OpCode::Neg, kNaN, kNaN},
                      UnaryCase{OpCode::Abs, -0.0, 0.0}, UnaryCase{OpCode::Abs, -3.0, 3.0},
                      UnaryCase{OpCode::Sign, -0.0, 0.0}, UnaryCase{OpCode::Sign, 0.0, 0.0},
                      UnaryCase{OpCode::Sign, -3.0, -1.0}, UnaryCase{OpCode::Sign, 7.0, 1.0},
                      UnaryCase{OpCode::Sign, kInf, 1.0}, UnaryCase{OpCode::Sign, -kInf, -1.0},
                      UnaryCase{OpCode::Sign, kNaN, kNaN}, UnaryCase{OpCode::Sqrt, -1.0, kNaN},
                      UnaryCase{OpCode::Sqrt, 4.0, 2.0}, UnaryCase{OpCode::Log, 0.0, -kInf},
                      UnaryCase{OpCode::Log, -1.0, kNaN}, UnaryCase{OpCode::Exp, 1.0, std::exp(1.0)},
                      UnaryCase{OpCode::Tanh, 0.5, std::tanh(0.5)},
                      UnaryCase{OpCode::Sin, 0.5, std::sin(0.5)},
                      UnaryCase{OpCode::Cos, 0.5, std::cos(0.5)}));

struct BinaryCase {
    OpCode op;
    double a;
    double b;
    double expected;
};

class BinaryOps : public ::testing::TestWithParam<BinaryCase> {};

// Pushes a before b, so a is the left operand: 5, 3, Sub must give 2, not -2.
TEST_P(BinaryOps, FirstOperandIsTheLeftOne) {
    const BinaryCase c = GetParam();
    expect_same(c.expected, run(make({Instruction::constant(c.a), Instruction::constant(c.b),
                                       Instruction::plain(c.op)})));
}

// The NaN and signed-zero rows fix the operand order of Max and Min. A comparison with NaN is
// false and yields the second operand, so Max(NaN, 1) is 1 but Max(1, NaN) is NaN. Equal zeros
// yield the first, so Max(-0.0, 0.0) is -0.0.
INSTANTIATE_TEST_SUITE_P(
    Table, BinaryOps,
    ::testing::Values(
        BinaryCase{OpCode::Sub, 5, 3, 2}, BinaryCase{OpCode::Div, 1, 4, 0.25},
        BinaryCase{OpCode::Add, 1, 2, 3}, BinaryCase{OpCode::Mul, -2, 3, -6},
        BinaryCase{OpCode::Div, 1, 0, kInf}, BinaryCase{OpCode::Div, -1, 0, -kInf},
        BinaryCase{OpCode::Div, 0, 0, kNaN}, BinaryCase{OpCode::Pow, -8, 2, 64},
        BinaryCase{OpCode::Pow, 2, 0.5, std::pow(2.0, 0.5)},
        BinaryCase{OpCode::Pow, -8, 1.0 / 3.0, kNaN},
        // exact squaring: a*a, not the library's pow
        BinaryCase{OpCode::Pow, 1.0000000000000002, 2, 1.0000000000000002 * 1.0000000000000002},
        BinaryCase{OpCode::Max, kNaN, 1, 1}, BinaryCase{OpCode::Max, 1, kNaN, kNaN},
        BinaryCase{OpCode::Min, kNaN, 1, 1}, BinaryCase{OpCode::Min, 1, kNaN, kNaN},
        BinaryCase{OpCode::Max, 2, 3, 3}, BinaryCase{OpCode::Min, 2, 3, 2},
        BinaryCase{OpCode::Max, 0.0, -0.0, 0.0}, BinaryCase{OpCode::Max, -0.0, 0.0, -0.0},
        BinaryCase{OpCode::Gt, 1, 1, 0}, BinaryCase{OpCode::Gt, 2, 1, 1},
        BinaryCase{OpCode::Gt, kNaN, 0, 0}, BinaryCase{OpCode::Gt, 0, kNaN, 0}));

// Only the condition varies. The two choices are fixed at 1 and 2, so the expected value names the
// one taken.
struct WhereCase {
    double c;
    double expected;
};

class WhereOp : public ::testing::TestWithParam<WhereCase> {};

TEST_P(WhereOp, NonZeroOrNaNSelectsA) {
    const WhereCase w = GetParam();
    expect_same(w.expected,
                run(make({Instruction::constant(w.c), Instruction::constant(1),
                          Instruction::constant(2), Instruction::plain(OpCode::Where)})));
}

// NaN differs from 0.0 and so selects the first choice, while -0.0 equals 0.0 and selects the
// second.
INSTANTIATE_TEST_SUITE_P(Table, WhereOp,
                         ::testing::Values(WhereCase{kNaN, 1}, WhereCase{0.0, 2},
                                           WhereCase{-0.0, 2}, WhereCase{-5, 1},
                                           WhereCase{kInf, 1}));

PiecewiseTable spline() {
    // two segments: x on [0, 1), 1 + d - d^2/2 from 1 on
    return PiecewiseTable{{0, 1, 2}, {{0, 1, 0}, {1, 1, -0.5}}};
}

struct PwCase {
    double x;
    double expected;
};

class Piecewise : public ::testing::TestWithParam<PwCase> {};

TEST_P(Piecewise, SegmentRule) {
    const PwCase c = GetParam();
    const Program p = make({Instruction::ref(0), Instruction::pw(0)}, {spline()});
    expect_same(c.expected, run(p, {c.x}));
}

// Outside the knots the end segments are extended. At x = 3 the second one has d = 2, giving 1 + 2
// - 2 = 1; at x = -1 the first gives -1. Negative infinity gives NaN because the zero square
// coefficient is multiplied by it.
INSTANTIATE_TEST_SUITE_P(Table, Piecewise,
                         ::testing::Values(PwCase{-1, -1}, PwCase{0.5, 0.5}, PwCase{1, 1},
                                           PwCase{1.5, 1.375}, PwCase{2, 1.5}, PwCase{3, 1.0},
                                           PwCase{kNaN, kNaN}, PwCase{-kInf, kNaN}));

TEST(Piecewise, KnotBelongsToTheSegmentThatStartsThereInLongTables) {
    // Segment i is the constant i, so the result names the segment found.
    PiecewiseTable t;
    // 41 knots bound 40 segments. Multiples of 0.5 are exact doubles, so the knot computed again
    // below is the same value.
    for (int i = 0; i <= 40; ++i) t.knots.push_back(i * 0.5);
    for (int i = 0; i < 40; ++i) t.coefs.push_back({double(i), 0, 0});
    for (int j = 0; j <= 40; ++j) {
        const double knot = j * 0.5;
        // The last knot starts no segment, so j = 40 is clamped to segment 39.
        EXPECT_EQ(std::min(j, 39), eval_piecewise(t, knot)) << knot;
        // The double just below knot j still belongs to segment j - 1, and below the first knot
        // the result is clamped to segment 0.
        EXPECT_EQ(std::max(0, std::min(j - 1, 39)), eval_piecewise(t, std::nextafter(knot, -1e9)))
            << knot;
    }
}

// Every table length, at every knot, just below and above it and beyond
// the ends: the segment is the last knot not greater than x, clamped.
TEST(Piecewise, TheSegmentFoundMatchesALinearScanForEveryLength) {
    // Here m counts segments, so each table has m + 1 knots.
    for (int m = 1; m <= 40; ++m) {
        PiecewiseTable t;
        for (int i = 0; i <= m; ++i) t.knots.push_back(i * 0.75 - 3.0);
        for (int i = 0; i < m; ++i) t.coefs.push_back({double(i), 0, 0});
        // Scanning only knots 1 to m - 1 builds in the clamping: an x below every knot leaves s at
        // 0, and one past the last knot stops at m - 1.
        auto expected = [&](double x) {
            int s = 0;
            for (int i = 1; i < m; ++i) {
                if (t.knots[i] <= x) s = i;
            }
            return double(s);
        };
        // Large but finite, because an infinity times the zero coefficients would give NaN instead
        // of the segment number.
        std::vector<double> xs = {-1e300, 1e300};
        for (double knot : t.knots) {
            for (double x : {knot, std::nextafter(knot, -kInf), std::nextafter(knot, kInf)}) xs.push_back(x);
        }
        for (double x : xs) EXPECT_EQ(expected(x), eval_piecewise(t, x)) << m << " knots, x = " << x;
    }
}

// The first knot is 0, so d equals x and the polynomial can be written in x. At -5 it gives (-15 +
// 2) * -5 + 1 = 66.
TEST(Piecewise, TwoKnotsUseTheOneTripleEverywhere) {
    const PiecewiseTable t{{0, 1}, {{1, 2, 3}}};
    for (double x : {-5.0, 0.0, 0.5, 1.0, 9.0}) {
        EXPECT_EQ(((3 * x) + 2) * x + 1, eval_piecewise(t, x));
    }
    EXPECT_TRUE(std::isnan(eval_piecewise(t, kNaN)));
}

// Compared exactly, because another arrangement of the same polynomial can round differently in
// the last bit.
TEST(Piecewise, HornerInTheWrittenOrder) {
    const PiecewiseTable t{{0.1, 1}, {{0.3, 0.7, 1.1}}};
    const double x = 0.77;
    const double d = x - 0.1;
    EXPECT_EQ(((1.1 * d) + 0.7) * d + 0.3, eval_piecewise(t, x));
}

struct ValidationCase {
    std::vector<Instruction> instructions;
    std::string message;
};

class Validation : public ::testing::TestWithParam<ValidationCase> {};

TEST_P(Validation, Fails) {
    auto p = Program::from_parts(GetParam().instructions, {});
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(GetParam().message, p.error().message);
}

// An operator must find all its operands: Add finds none and Where one of three. At the end
// exactly one value must remain, so two constants fail, and so does an empty program.
INSTANTIATE_TEST_SUITE_P(
    Table, Validation,
    ::testing::Values(
        ValidationCase{{Instruction::plain(OpCode::Add)}, "stack underflow in expression"},
        ValidationCase{{Instruction::constant(1), Instruction::plain(OpCode::Where)},
                       "stack underflow in expression"},
        ValidationCase{{Instruction::constant(1), Instruction::constant(2)},
                       "expression does not reduce to one value"},
        ValidationCase{{}, "expression does not reduce to one value"}));

// The larger slot comes first, so taking the last ref would fail. A program without refs has no
// maximum at all, which keeps it distinct from one that reads slot 0.
TEST(Program, MaxSlotIsTheLargestRef) {
    const Program p = make({Instruction::ref(7), Instruction::ref(3), Instruction::plain(OpCode::Add)});
    ASSERT_TRUE(p.max_slot().has_value());
    EXPECT_EQ(7u, *p.max_slot());
    EXPECT_FALSE(make({Instruction::constant(1)}).max_slot().has_value());
}

TEST(Program, DeepProgramsRunWithAnUndersizedStackAndKeepItsCapacity) {
    // ((((1 + 1) + 1) ...) nested to the right: depth grows with the length.
    std::vector<Instruction> ins;
    // All 200 constants are pushed before the first Add, so the depth reaches 200. Each of the 199
    // Adds then removes one value, leaving the sum.
    for (int i = 0; i < 200; ++i) ins.push_back(Instruction::constant(1));
    for (int i = 0; i < 199; ++i) ins.push_back(Instruction::plain(OpCode::Add));
    const Program p = make(ins);
    EXPECT_EQ(200u, p.max_depth());
    std::vector<double> stack;
    // Far below the 200 values needed, so the first evaluation has to grow the stack. The second
    // must then find enough room and leave the data pointer unchanged.
    stack.reserve(4);
    EXPECT_EQ(200.0, p.eval({}, stack));
    const double* data = stack.data();
    EXPECT_EQ(200.0, p.eval({}, stack));
    EXPECT_EQ(data, stack.data()) << "the stack must not be reallocated once grown";
}

TEST(Program, ReadsTheTableBySlot) {
    const Program p = make({Instruction::ref(2), Instruction::ref(0), Instruction::plain(OpCode::Sub)});
    EXPECT_EQ(30.0 - 10.0, run(p, {10, 20, 30}));
}

TEST(Program, CopiesAreIndependentValues) {
    Program a = make({Instruction::ref(0), Instruction::pw(0)}, {spline()});
    // Copied before a is replaced, so b must keep both its instructions and its table: at 1.5 the
    // spline still gives 1.375.
    Program b = a;
    a = make({Instruction::constant(9)});
    EXPECT_EQ(1.375, run(b, {1.5}));
    EXPECT_EQ(9.0, run(a));
}

}  // namespace
}  // namespace velmo
