/*
 * Checks how Model::from_json turns a JSON text into a model or into an error with a message and a
 * place. A text must parse, then supply the counts, the parameter values and the expression lists,
 * and finally pass checks across members, such as matching lengths, the input limit and the table
 * slots that expressions read. A table of faulty documents pins the exact error for each step and
 * which of two faults wins. The remaining tests load documents and look at defaults, conversions,
 * limits and copies.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend_choice.hpp"
#include "model/model.hpp"
#include "test_models.hpp"

namespace velmo {
namespace {

using velmo::testing::load;

// A document from a base with some members replaced or appended (raw JSON).
std::string doc(const std::string& members) {
    // This only adds the outer braces. Replacing a member of kBase means writing its key again
    // later in the text, which works because the parser keeps the last of two equal keys.
    return "{" + members + "}";
}

// It has no braces, so more members can follow after a comma. Its table has two slots, the state
// at 0 and time at 1, which makes slot 2 the first one out of range.
const std::string kBase =
    R"("n_states": 1, "n_inputs": 0, "n_params": 0, "param_values": [], "rhs": [["ref", 0]])";

// The cases below fill this by position, so the order of the fields matters: two strings swapped
// would still compile.
struct LoadFailCase {
    std::string text;
    // The full expected text. One wording covers a member that is absent and one of the wrong
    // type: no n_states, null and 2.0 all give "missing integer n_states".
    std::string message;
    // where the fault is, for a user who has only the message and a large document
    std::string where;
};

class LoadingFails : public ::testing::TestWithParam<LoadFailCase> {};

TEST_P(LoadingFails, WithMessage) {
    auto m = Model::from_json(GetParam().text, velmo::testing::load_options());
    // This must stop the test, because the next lines read the error, which a loaded model does
    // not have. Printing the document tells which case failed.
    ASSERT_FALSE(m.ok()) << GetParam().text;
    EXPECT_EQ(GetParam().message, m.error().message);
    // A path starts at the member and goes inward. List elements count from 0 and operands from 1,
    // so outputs[1] > operand 2 of "add" is the second output, then its second operand. Too many
    // operands point at the first surplus one, as in operand 2 of "sin"; too few point at the
    // expression itself, as in jacobian[0] for ["const"]. Text that does not parse gives a line
    // and column instead.
    EXPECT_EQ(GetParam().where, m.error().where);
}

// Several cases hold two faults to fix the order of checks: compile errors come before lengths,
// lengths before the input limit, and the limit before slots. Slots are checked in rhs, then
// jacobian, then energy, then grad_H, and port_outputs before port_values. The limit must not rely
// on the table length alone: with 2^64 - 1 inputs and no states, adding the time slot would wrap
// to 0. For trailing text, a document of length L followed by " x" has its x in column L + 2,
// since columns count from 1.
INSTANTIATE_TEST_SUITE_P(
    Table, LoadingFails,
    ::testing::Values(
        LoadFailCase{doc(kBase + R"(, "outputs": [["ref", 0], ["add", ["ref", 0], ["sin", ["ref", 0], ["ref", 0]]]], "output_names": ["a", "b"])"),
                     "sin expects 1 operand(s), got 2", R"(outputs[1] > operand 2 of "add" > operand 2 of "sin")"},
        LoadFailCase{doc(kBase + R"(, "energy": ["mul", ["ref", 0], ["pw", ["ref", 0], [0, 1, "x"], [[0, 0, 0], [0, 0, 0]]]])"),
                     "pw knot", R"(energy > operand 2 of "mul" > operand 2 of "pw" > [2])"},
        LoadFailCase{doc(kBase + R"(, "energy": ["pw", ["ref", 0], [0, 1], [[0, 0]]])"),
                     "pw coef triple", R"(energy > operand 3 of "pw" > [0])"},
        LoadFailCase{doc(kBase + R"(, "energy": ["pw", ["nope"], [0, 1], [[0, 0, 0]]])"),
                     "unknown operator nope", R"(energy > operand 1 of "pw")"},
        LoadFailCase{doc(kBase + R"(, "grad_H": [["where", ["ref", 0], ["const", "a"], ["ref", 0]]])"),
                     "const without a number", R"(grad_H[0] > operand 2 of "where" > operand 1 of "const")"},
        LoadFailCase{doc(R"("n_states": 2, "n_inputs": 0, "n_params": 0, "param_values": [], "rhs": [["ref", 0], ["ref", 1]],
                         "jacobian": [["ref", 0], ["ref", 0], ["ref", 0], ["neg", ["ref", -1]]])"),
                     "ref without an index", R"(jacobian[3] > operand 1 of "neg" > operand 1 of "ref")"},
        // the slot check locates the first read of the slot it names
        LoadFailCase{doc(R"("n_states": 1, "n_inputs": 0, "n_params": 0, "param_values": [],
                         "rhs": [["ref", 0]], "outputs": [["ref", 0], ["pw", ["mul", ["ref", 1], ["ref", 7]], [0, 1], [[0, 0, 0]]]], "output_names": ["o", "p"])"),
                     "expression refers to table slot 7 but the table has 2 entries",
                     R"(outputs[1] > operand 1 of "pw" > operand 2 of "mul")"},
        LoadFailCase{"", "not JSON: EOF while parsing a value at line 1 column 0",
                     "line 1 column 0"},
        LoadFailCase{"{", "not JSON: EOF while parsing an object at line 1 column 1",
                     "line 1 column 1"},
        LoadFailCase{doc(kBase) + " x", "not JSON: trailing characters at line 1 column " +
                                            std::to_string(doc(kBase).size() + 2),
                     "line 1 column " + std::to_string(doc(kBase).size() + 2)},
        LoadFailCase{"[1, 2]", "missing integer n_states",
                     "n_states"},
        LoadFailCase{"3", "missing integer n_states",
                     "n_states"},
        LoadFailCase{"{}", "missing integer n_states",
                     "n_states"},
        LoadFailCase{R"({"n_states": 2.0})", "missing integer n_states",
                     "n_states"},
        LoadFailCase{R"({"n_states": null})", "missing integer n_states",
                     "n_states"},
        LoadFailCase{R"({"n_states": 1})", "missing integer n_inputs",
                     "n_inputs"},
        LoadFailCase{R"({"n_states": 1, "n_inputs": 0, "n_params": -1})",
                     "missing integer n_params",
                     "n_params"},
        LoadFailCase{R"({"n_states": 1, "n_inputs": 0, "n_params": 0})", "missing param_values",
                     "param_values"},
        LoadFailCase{R"({"n_states": 1, "n_inputs": 0, "n_params": 0, "param_values": null})",
                     "missing param_values",
                     "param_values"},
        LoadFailCase{R"({"n_states": 1, "n_inputs": 0, "n_params": 1, "param_values": []})",
                     "param_values length differs from n_params",
                     "param_values"},
        LoadFailCase{R"({"n_states": 1, "n_inputs": 0, "n_params": 0, "param_values": []})",
                     "missing list rhs",
                     "rhs"},
        LoadFailCase{R"({"n_states": 1, "n_inputs": 0, "n_params": 0, "param_values": [], "rhs": {}})",
                     "missing list rhs",
                     "rhs"},
        LoadFailCase{R"({"n_states": 2, "n_inputs": 0, "n_params": 0, "param_values": [], "rhs": [["ref", 0]]})",
                     "rhs length differs from n_states",
                     "rhs"},
        // an element's compile error comes before the length check
        LoadFailCase{R"({"n_states": 5, "n_inputs": 0, "n_params": 0, "param_values": [], "rhs": [["ref", 0], ["nope"]]})",
                     "unknown operator nope",
                     "rhs[1]"},
        LoadFailCase{doc(kBase + R"(, "jacobian": {})"), "missing list jacobian",
                     "jacobian"},
        LoadFailCase{doc(kBase + R"(, "jacobian": [])"), "jacobian is not n_states^2 long",
                     "jacobian"},
        LoadFailCase{doc(kBase + R"(, "jacobian": [["const"]])"), "const expects 1 operand(s), got 0",
                     "jacobian[0]"},
        LoadFailCase{doc(kBase + R"(, "energy": 5)"), "expected a list, got 5",
                     "energy"},
        LoadFailCase{doc(kBase + R"(, "grad_H": 1)"), "missing list grad_H",
                     "grad_H"},
        LoadFailCase{doc(kBase + R"(, "port_outputs": "a")"), "missing list port_outputs",
                     "port_outputs"},
        LoadFailCase{doc(kBase + R"(, "port_values": {})"), "missing list port_values",
                     "port_values"},
        LoadFailCase{doc(kBase + R"(, "port_values": [["ref", 0]])"),
                     "port_values and port_outputs differ in length",
                     "port_values"},
        LoadFailCase{doc(kBase + R"(, "outputs": true)"), "missing list outputs",
                     "outputs"},
        LoadFailCase{doc(kBase + R"(, "outputs": [["ref", 0]], "output_names": "v")"),
                     "output_names and outputs differ in length",
                     "output_names"},
        LoadFailCase{doc(kBase + R"(, "output_names": ["a"])"),
                     "output_names and outputs differ in length",
                     "output_names"},
        LoadFailCase{R"({"n_states": 1, "n_inputs": 0, "n_params": 0, "param_values": [], "rhs": [["ref", 2]]})",
                     "expression refers to table slot 2 but the table has 2 entries",
                     "rhs[0]"},
        // the slot check names the largest slot of the first faulty program, rhs first
        LoadFailCase{doc(R"("n_states": 1, "n_inputs": 0, "n_params": 0, "param_values": [],
                         "rhs": [["add", ["ref", 5], ["ref", 9]]], "outputs": [["ref", 50]], "output_names": ["o"])"),
                     "expression refers to table slot 9 but the table has 2 entries",
                     R"(rhs[0] > operand 2 of "add")"},
        LoadFailCase{doc(kBase + R"(, "energy": ["ref", 3], "jacobian": [["ref", 4]])"),
                     "expression refers to table slot 4 but the table has 2 entries",
                     "jacobian[0]"},
        LoadFailCase{doc(kBase + R"(, "energy": ["ref", 3], "grad_H": [["ref", 4]])"),
                     "expression refers to table slot 3 but the table has 2 entries",
                     "energy"},
        LoadFailCase{doc(kBase + R"(, "port_outputs": [["ref", 7]], "port_values": [["ref", 8]])"),
                     "expression refers to table slot 7 but the table has 2 entries",
                     "port_outputs[0]"},
        // an enormous input count is refused before any table could be allocated
        LoadFailCase{R"({"n_states": 0, "n_inputs": 18446744073709551615, "n_params": 0, "param_values": [], "rhs": []})",
                     "n_inputs 18446744073709551615 is too large",
                     "n_inputs"},
        LoadFailCase{R"({"n_states": 1, "n_inputs": 2147483646, "n_params": 0, "param_values": [], "rhs": [["ref", 0]]})",
                     "n_inputs 2147483646 is too large",
                     "n_inputs"},
        // more than 2^24 inputs is refused whatever the table length
        LoadFailCase{R"({"n_states": 0, "n_inputs": 16777217, "n_params": 0, "param_values": [], "rhs": []})",
                     "n_inputs 16777217 is too large",
                     "n_inputs"},
        // and it comes before the slot check
        LoadFailCase{R"({"n_states": 1, "n_inputs": 16777217, "n_params": 0, "param_values": [], "rhs": [["ref", 99999999]]})",
                     "n_inputs 16777217 is too large",
                     "n_inputs"},
        // the size check comes after the length checks
        LoadFailCase{R"({"n_states": 0, "n_inputs": 18446744073709551615, "n_params": 0, "param_values": [], "rhs": [], "outputs": [["ref", 0]]})",
                     "output_names and outputs differ in length",
                     "output_names"}));

// 2^24 is the last accepted count; the table above refuses 16777217. One state, 16777216 inputs
// and the time slot make 16777218 entries, so slot 16777217, read by rhs, is the last valid one.
TEST(Loading, InputCountUpToTwoToTheTwentyFour) {
    const Model m = load(
        R"({"n_states": 1, "n_inputs": 16777216, "n_params": 0, "param_values": [], "rhs": [["ref", 16777217]]})");
    EXPECT_EQ(16777216u, m.n_inputs());
    EXPECT_EQ(16777218u, m.table_len());
}

TEST(Loading, MinimalDocument) {
    const Model m = load(R"({"n_states": 0, "n_inputs": 0, "n_params": 0, "param_values": [], "rhs": []})");
    EXPECT_EQ(0u, m.n_states());
    // Even an empty model has one table entry, the time slot.
    EXPECT_EQ(1u, m.table_len());
    EXPECT_FALSE(m.has_jacobian());
    // A document without energy still gets a program, a single constant, so evaluating it needs no
    // special case. It reads no slot, which is why max_slot is empty rather than 0.
    EXPECT_EQ(1u, m.energy_program().instructions().size());
    EXPECT_EQ(OpCode::Const, m.energy_program().instructions()[0].op);
    EXPECT_FALSE(m.energy_program().max_slot().has_value());
    EXPECT_TRUE(m.grad_h_programs().empty());
    EXPECT_TRUE(m.output_names().empty());
}

// One state, these inputs and time make a table of 2147483647 entries, the largest signed 32-bit
// value. The count is still refused, since the limit of 2^24 inputs applies on its own.
TEST(Loading, TableWithinTheLengthLimitButTooManyInputsFails) {
    auto m = Model::from_json(
        R"({"n_states": 1, "n_inputs": 2147483645, "n_params": 0, "param_values": [], "rhs": [["ref", 0]]})");
    ASSERT_FALSE(m.ok());
    EXPECT_EQ("n_inputs 2147483645 is too large", m.error().message);
    EXPECT_EQ("n_inputs", m.error().where);
}

// Parameters that are not numbers become NaN but still count towards n_params, so all three
// positions are kept. A name that is not a string becomes empty for the same reason: dropping it
// would break the match with outputs. Null for an optional member means the same as leaving it
// out, whereas null for param_values is an error.
TEST(Loading, Conversions) {
    const Model m = load(doc(R"("n_states": 1, "n_inputs": 0, "n_params": 3, "param_values": [1, "x", null],
        "rhs": [["ref", 0]], "outputs": [["ref", 0], ["ref", 1]], "output_names": ["v", 7],
        "jacobian": null, "energy": null, "grad_H": null, "port_outputs": null, "port_values": null)"));
    ASSERT_EQ(3u, m.param_values().size());
    EXPECT_EQ(1.0, m.param_values()[0]);
    EXPECT_TRUE(std::isnan(m.param_values()[1]));
    EXPECT_TRUE(std::isnan(m.param_values()[2]));
    EXPECT_EQ((std::vector<std::string>{"v", ""}), m.output_names());
    EXPECT_FALSE(m.has_jacobian());
}

// These load because kBase has no outputs, so zero names match zero outputs. With one output, the
// same "v" is a length mismatch, as a case in the table above shows.
TEST(Loading, NonArrayOutputNamesCountAsEmpty) {
    for (const char* names : {R"("v")", "3", "{}"}) {
        const Model m = load(doc(kBase + R"(, "output_names": )" + names));
        EXPECT_TRUE(m.output_names().empty()) << names;
    }
}

TEST(Loading, TimeSlotIsReadableAndDuplicateKeysTakeTheLast) {
    const Model m = load(doc(kBase + R"(, "rhs": [["ref", 1]], "n_params": 0)"));
    // Slot 1 is time here, as there is one state and nothing else. If the first rhs had been kept,
    // the largest slot would be 0.
    EXPECT_EQ(1u, *m.rhs_programs()[0].max_slot());
}

TEST(Loading, ExampleDocument) {
    const Model m = load(velmo::testing::kRelaxation);
    EXPECT_EQ(1u, m.n_states());
    EXPECT_EQ(1u, m.n_inputs());
    EXPECT_EQ(1u, m.n_params());
    // One state, one input, one parameter and time.
    EXPECT_EQ(4u, m.table_len());
    EXPECT_EQ((std::vector<std::string>{"x"}), m.output_names());
    EXPECT_EQ(1u, m.port_output_programs().size());
}

TEST(Loading, CopiesAreDeep) {
    Model a = load(velmo::testing::kRelaxation);
    Model b = a;
    const std::vector<double> p{5.0};
    // Changing the copy must leave the original's values alone; the instruction addresses compared
    // below show that the programs are not shared either.
    b.set_param_values(p);
    EXPECT_EQ(2.0, a.param_values()[0]);
    EXPECT_EQ(5.0, b.param_values()[0]);
    EXPECT_NE(&a.rhs_programs()[0].instructions()[0], &b.rhs_programs()[0].instructions()[0]);
    const std::vector<double> x{1.0}, u{0.0};
    EXPECT_EQ(-2.0, a.rhs(x, u, 0)[0]);
    // With x = 1 and u = 0 the rate is minus the parameter. Getting -5 without loading again shows
    // that programs read parameters when they run and do not keep the loaded value.
    EXPECT_EQ(-5.0, b.rhs(x, u, 0)[0]);
}

TEST(Loading, NestingLimitIsReportedAsNotJson) {
    // The document object is level 1; rhs list level 2; 126 more arrays reach 128.
    std::string node;
    // The 124 neg arrays plus the ref array inside them make 125, so the accepted text reaches
    // level 127. The deep text wraps one more neg around the same node and reaches 128, which is
    // refused.
    for (int i = 0; i < 124; ++i) node += R"(["neg", )";
    node += R"(["ref", 0])";
    for (int i = 0; i < 124; ++i) node += "]";
    const std::string ok = R"({"n_states": 1, "n_inputs": 0, "n_params": 0, "param_values": [], "rhs": [)" + node + "]}";
    EXPECT_TRUE(Model::from_json(ok, velmo::testing::load_options()).ok());
    const std::string deep = R"({"n_states": 1, "n_inputs": 0, "n_params": 0, "param_values": [], "rhs": [["neg", )" + node + "]]}";
    auto m = Model::from_json(deep, velmo::testing::load_options());
    ASSERT_FALSE(m.ok());
    // A result of 0 from find means the message starts with this text. The column after it is left
    // open, so the test does not depend on where exactly the parser gives up.
    EXPECT_EQ(0u, m.error().message.find("not JSON: recursion limit exceeded at line 1 column "))
        << m.error().message;
    EXPECT_EQ(0u, m.error().where.find("line 1 column ")) << m.error().where;
}

}  // namespace
}  // namespace velmo
