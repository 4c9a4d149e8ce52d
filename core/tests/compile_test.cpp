/*
 * Feeds expression trees written as JSON through the reader and the expression compiler and checks
 * what comes out. Each test enters through compile_text, which parses and compiles in one step.
 * Rejected trees sit in a table of node text and exact error message, and rows with two faults pin
 * down which check runs first. Accepted trees are judged by their postfix instructions, their
 * piecewise tables or the value they evaluate to, for which a test supplies the slot values and a
 * scratch stack.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "expr/compile.hpp"
#include "json/json_value.hpp"

namespace velmo {
namespace {

// Texts passed here must be valid JSON, even for trees meant to fail: a parse error counts as a
// failure of the test, while the returned ModelError comes from the compile step alone.
Result<Program, ModelError> compile_text(const std::string& text) {
    auto doc = json::parse(text);
    EXPECT_TRUE(doc.ok()) << text;
    return compile_expression(doc.value());
}

struct FailCase {
    std::string node;
    // Compared for equality with the whole message, so a change of wording in the compiler has to
    // be repeated here.
    std::string message;
};

class LoweringFails : public ::testing::TestWithParam<FailCase> {};

TEST_P(LoweringFails, WithMessage) {
    auto p = compile_text(GetParam().node);
    ASSERT_FALSE(p.ok()) << GetParam().node;
    EXPECT_EQ(GetParam().message, p.error().message);
}

// The kind the reader gives a number decides several rows: 2.0, 2e0 and -0 are doubles, and
// 18446744073709551616 is 2^64, one past the largest unsigned value, so none of them can be an
// index. One knot with no triples satisfies n+1 = 1 and is still refused, so a pw needs at least
// one piece. Equal knots such as [1, 1] fail just like falling ones.
INSTANTIATE_TEST_SUITE_P(
    Table, LoweringFails,
    ::testing::Values(
        FailCase{R"(["add", 1, 2])", "expected a list, got 1"},
        FailCase{R"(5)", "expected a list, got 5"},
        FailCase{R"("x")", "expected a list, got \"x\""},
        FailCase{R"({"a": [1, 2.5]})", "expected a list, got {\"a\":[1,2.5]}"},
        FailCase{R"(["neg", null])", "expected a list, got null"},
        FailCase{R"([])", "expression node without an operator"},
        FailCase{R"([1, ["const", 2]])", "expression node without an operator"},
        FailCase{R"(["Add", ["const", 1], ["const", 2]])", "unknown operator Add"},
        FailCase{R"(["sym"])", "expression still contains a named symbol; lower it first"},
        FailCase{R"(["sym", "x"])", "expression still contains a named symbol; lower it first"},
        FailCase{R"(["add", ["const", 1]])", "add expects 2 operand(s), got 1"},
        FailCase{R"(["const"])", "const expects 1 operand(s), got 0"},
        FailCase{R"(["pw", ["ref", 0]])", "pw expects 3 operand(s), got 1"},
        FailCase{R"(["where", ["const", 1], ["const", 1]])", "where expects 3 operand(s), got 2"},
        // the count is checked before any operand is looked at
        FailCase{R"(["neg", ["ref", 0], ["ref", 1]])", "neg expects 1 operand(s), got 2"},
        FailCase{R"(["neg", ["bad"], ["bad"]])", "neg expects 1 operand(s), got 2"},
        FailCase{R"(["const", "3"])", "const without a number"},
        FailCase{R"(["const", null])", "const without a number"},
        FailCase{R"(["ref", -1])", "ref without an index"},
        FailCase{R"(["ref", 2.0])", "ref without an index"},
        FailCase{R"(["ref", 2e0])", "ref without an index"},
        FailCase{R"(["ref", "2"])", "ref without an index"},
        FailCase{R"(["ref", -0])", "ref without an index"},
        FailCase{R"(["ref", 18446744073709551616])", "ref without an index"},
        // operands are lowered first to last; the first failure wins
        FailCase{R"(["add", ["bad"], ["const"]])", "unknown operator bad"},
        FailCase{R"(["add", ["const", 1], ["const"]])", "const expects 1 operand(s), got 0"},
        FailCase{R"(["pw", ["ref", 0], 7, [[1, 2, 3]]])", "pw knots must be a list"},
        FailCase{R"(["pw", ["ref", 0], [0, "a"], [[1, 2, 3]]])", "pw knot"},
        FailCase{R"(["pw", ["ref", 0], [0, 1], 8])", "pw coefs must be a list"},
        FailCase{R"(["pw", ["ref", 0], [0, 1], [[1, 2]]])", "pw coef triple"},
        FailCase{R"(["pw", ["ref", 0], [0, 1], [5]])", "pw coef triple"},
        FailCase{R"(["pw", ["ref", 0], [0], []])", "pw needs n+1 knots and n coefficient triples"},
        FailCase{R"(["pw", ["ref", 0], [0, 1, 2], [[1, 2, 3]]])",
                 "pw needs n+1 knots and n coefficient triples"},
        FailCase{R"(["pw", ["ref", 0], [1, 1], [[0, 0, 0]]])", "pw knots must increase"},
        FailCase{R"(["pw", ["ref", 0], [2, 1], [[0, 0, 0]]])", "pw knots must increase"},
        // x is lowered before the knots are examined; knots before coefficients;
        // element checks before the counts
        FailCase{R"(["pw", ["bad"], 7, 8])", "unknown operator bad"},
        FailCase{R"(["pw", ["ref", 0], ["a"], 8])", "pw knot"},
        FailCase{R"(["pw", ["ref", 0], [0], [[1]]])", "pw coef triple"},
        FailCase{R"(["pw", ["ref", 0], [1, 0], []])",
                 "pw needs n+1 knots and n coefficient triples"}));

// Reduces a program to its operator sequence, so a test can compare order without spelling out
// indexes and constants.
std::vector<OpCode> ops(const Program& p) {
    std::vector<OpCode> out;
    for (const Instruction& i : p.instructions()) out.push_back(i.op);
    return out;
}

TEST(Lowering, AcceptsEveryNumberKindForConst) {
    // One text for each number kind of the reader: -2 is signed, 3 unsigned and 2.5e-3 a double.
    for (const char* text : {R"(["const", -2])", R"(["const", 3])", R"(["const", 2.5e-3])"}) {
        auto p = compile_text(text);
        ASSERT_TRUE(p.ok()) << text;
        ASSERT_EQ(1u, p->instructions().size());
        EXPECT_EQ(OpCode::Const, p->instructions()[0].op);
    }
    std::vector<double> stack;
    // The slot table can be empty because a lone const reads no slot.
    EXPECT_EQ(-2.0, compile_text(R"(["const", -2])")->eval({}, stack));
    EXPECT_EQ(2.5e-3, compile_text(R"(["const", 2.5e-3])")->eval({}, stack));
}

TEST(Lowering, PostfixOrderOfWhere) {
    auto p = compile_text(R"(["where", ["gt", ["ref", 3], ["const", 0]], ["ref", 1], ["neg", ["ref", 2]]])");
    ASSERT_TRUE(p.ok());
    // Operands come first to last, each finished before the next: ref 3, const 0, gt for the
    // condition, then ref 1, then ref 2 and neg, and where at the end.
    EXPECT_EQ((std::vector<OpCode>{OpCode::Ref, OpCode::Const, OpCode::Gt, OpCode::Ref, OpCode::Ref,
                                   OpCode::Neg, OpCode::Where}),
              ops(*p));
    // The largest ref index in the tree, not the last one lowered, which is 2.
    EXPECT_EQ(3u, *p->max_slot());
}

TEST(Lowering, PiecewiseNode) {
    auto p = compile_text(R"(["pw", ["ref", 0], [0, 1], [[1, 2, 3]]])");
    ASSERT_TRUE(p.ok());
    EXPECT_EQ((std::vector<OpCode>{OpCode::Ref, OpCode::Pw}), ops(*p));
    // For a pw instruction the index selects its entry in tables().
    EXPECT_EQ(0u, p->instructions()[1].index);
    ASSERT_EQ(1u, p->tables().size());
    EXPECT_EQ((std::vector<double>{0, 1}), p->tables()[0].knots);
}

// Coefficients are more lenient than knots: a string among the knots is the error "pw knot", while
// here it compiles and only that coefficient turns into NaN.
TEST(Lowering, NonNumericCoefficientBecomesNaN) {
    auto p = compile_text(R"(["pw", ["ref", 0], [0, 1], [[1, "a", 3]]])");
    ASSERT_TRUE(p.ok());
    const auto& c = p->tables()[0].coefs[0];
    EXPECT_EQ(1.0, c[0]);
    EXPECT_TRUE(std::isnan(c[1]));
    EXPECT_EQ(3.0, c[2]);
}

TEST(Lowering, TablesAreNumberedInCompletionOrder) {
    // The inner pw (inside x of the outer one) completes first and gets table 0.
    auto p = compile_text(R"(["add",
        ["pw", ["pw", ["ref", 0], [0, 1], [[10, 0, 0]]], [0, 100], [[20, 0, 0]]],
        ["pw", ["ref", 0], [0, 1], [[30, 0, 0]]]])");
    ASSERT_TRUE(p.ok());
    ASSERT_EQ(3u, p->tables().size());
    // The first coefficients 10, 20 and 30 differ so that each table can be traced back to its
    // node.
    EXPECT_EQ(10.0, p->tables()[0].coefs[0][0]);
    EXPECT_EQ(20.0, p->tables()[1].coefs[0][0]);
    EXPECT_EQ(30.0, p->tables()[2].coefs[0][0]);
    std::vector<double> table{0.5}, stack;
    // Slot 0 holds 0.5, so the inner pw gives 10; that lies within 0 to 100, where the outer one
    // gives 20. The second operand gives 30, and 20 + 30 = 50.
    EXPECT_EQ(50.0, p->eval(table, stack));
}

TEST(Lowering, DeepestNestingTheReaderAllowsCompiles) {
    // 126 neg nodes around a const: 127 open arrays, the reader's limit.
    std::string text;
    for (int i = 0; i < 126; ++i) text += R"(["neg", )";
    text += R"(["const", 1])";
    // Closes the neg nodes only; the const node has already closed its own bracket.
    for (int i = 0; i < 126; ++i) text += "]";
    auto p = compile_text(text);
    ASSERT_TRUE(p.ok());
    std::vector<double> stack;
    // An even number of negations cancels out, which leaves the constant's sign unchanged.
    EXPECT_EQ(1.0, p->eval({}, stack));
}

}  // namespace
}  // namespace velmo
