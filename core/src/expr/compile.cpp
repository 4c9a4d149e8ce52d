/*
 * Turns a JSON expression tree into a postfix program by recursive descent. Each node is checked
 * against the operator table, its operands are lowered from left to right, and its own instruction
 * is appended last, so that a stack machine finds the operands waiting. Piecewise tables go to a
 * second list, which the instructions refer to by position. Errors travel back up as results, and
 * each level adds its step to the location.
 */
#include "expr/compile.hpp"

#include <array>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "common/messages.hpp"

namespace velmo {

namespace {

namespace msg = messages;

Failure<ModelError> error(std::string message, std::string where = {}) {
    return fail(ModelError{std::move(message), std::move(where)});
}

// The step from a node to its operand k (counted from 1 after the operator).
std::string operand(std::size_t k, const std::string& op) {
    return "operand " + std::to_string(k) + " of \"" + op + "\"";
}

// A failure of operand k of `op`, located from this node.
Result<void, ModelError> within(Result<void, ModelError> r, std::size_t k, const std::string& op) {
    // Each enclosing call puts its own step in front of the path, so the finished location reads
    // from the outermost node down to the faulty one.
    if (r) return r;
    ModelError e = std::move(r).error();
    e.where = path_join(operand(k, op), e.where);
    return fail(std::move(e));
}

// A coefficient that is not a number becomes NaN and is accepted, whereas a knot that is not a
// number is an error.
double element_or_nan(const json::Value& v) {
    return v.is_number() ? v.number_as_double() : std::numeric_limits<double>::quiet_NaN();
}

Result<void, ModelError> lower_piecewise(const json::Array& node,
                                         std::vector<Instruction>& instructions,
                                         std::vector<PiecewiseTable>& tables) {
    // x first, so that a piecewise node nested in x completes (and is numbered) first.
    if (auto r = within(lower_node(node[1], instructions, tables), 1, "pw"); !r) return r;

    const std::string knots = operand(2, "pw");
    const std::string coefs = operand(3, "pw");
    // Called with the current length of the list being filled, which is the zero-based index of
    // the element that failed.
    auto element = [](const std::string& list, std::size_t i) {
        return list + " > [" + std::to_string(i) + "]";
    };
    PiecewiseTable table;
    if (!node[2].is_array()) return error(msg::kPwKnotsNotList, knots);
    for (const json::Value& knot : node[2].as_array()) {
        if (!knot.is_number()) return error(msg::kPwKnot, element(knots, table.knots.size()));
        table.knots.push_back(knot.number_as_double());
    }
    if (!node[3].is_array()) return error(msg::kPwCoefsNotList, coefs);
    for (const json::Value& triple : node[3].as_array()) {
        if (!triple.is_array() || triple.as_array().size() != 3) {
            return error(msg::kPwCoefTriple, element(coefs, table.coefs.size()));
        }
        const json::Array& c = triple.as_array();
        table.coefs.push_back({element_or_nan(c[0]), element_or_nan(c[1]), element_or_nan(c[2])});
    }
    // n segments need n + 1 knots: two triples go with three knots, and a single knot bounds no
    // segment.
    if (table.knots.size() < 2 || table.knots.size() != table.coefs.size() + 1) {
        return error(msg::kPwShape);
    }
    // Written as a negated less-than so that equal knots are refused and a NaN would be too.
    for (std::size_t i = 0; i + 1 < table.knots.size(); ++i) {
        if (!(table.knots[i] < table.knots[i + 1])) return error(msg::kPwKnotsIncrease);
    }
    // The index is taken before the table is appended. Tables nested in x are already in the list
    // by now: with one nested there, it has index 0 and this one gets 1.
    instructions.push_back(Instruction::pw(tables.size()));
    tables.push_back(std::move(table));
    return {};
}

}  // namespace

// On failure both vectors may keep what was appended before the error, so a caller must discard
// them, as compile_expression does.
Result<void, ModelError> lower_node(const json::Value& node, std::vector<Instruction>& instructions,
                                    std::vector<PiecewiseTable>& tables) {
    if (!node.is_array()) return error(msg::fill(msg::kExpectedList, json::write_compact(node)));
    const json::Array& items = node.as_array();
    if (items.empty() || !items[0].is_string()) return error(msg::kNodeWithoutOperator);

    const std::string& name = items[0].as_string();
    // The operator itself is not counted: a list of three items has n = 2.
    const std::size_t n = items.size() - 1;
    if (name == "sym") return error(msg::kNamedSymbol);
    const OperatorInfo* info = find_operator(name);
    if (info == nullptr) return error(msg::fill(msg::kUnknownOperator, name));
    // If two operands are expected and three are given, the location names operand 3. With too few
    // there is no operand to point at, so it stays empty and the error refers to the node itself.
    if (n != info->operands) {
        // Too many: the first operand too many is where the reader should look.
        return error(msg::fill(msg::kOperandCount, name, info->operands, n),
                     n > info->operands ? operand(info->operands + 1, name) : std::string());
    }

    switch (info->op) {
        case OpCode::Const:
            if (!items[1].is_number()) return error(msg::kConstWithoutNumber, operand(1, name));
            instructions.push_back(Instruction::constant(items[1].number_as_double()));
            return {};
        case OpCode::Ref:
            // The kind is tested instead of is_number(), so a number stored as any other kind is
            // refused before as_unsigned() reads it.
            if (items[1].kind() != json::Kind::Unsigned) {
                return error(msg::kRefWithoutIndex, operand(1, name));
            }
            instructions.push_back(Instruction::ref(items[1].as_unsigned()));
            return {};
        case OpCode::Pw:
            return lower_piecewise(items, instructions, tables);
        default:
            // The operand count was checked above, so each operand leaves one result on the stack
            // for the operator that follows.
            for (std::size_t i = 1; i <= n; ++i) {
                if (auto r = within(lower_node(items[i], instructions, tables), i, name); !r) {
                    return r;
                }
            }
            instructions.push_back(Instruction::plain(info->op));
            return {};
    }
}

Result<Program, ModelError> compile_expression(const json::Value& node) {
    std::vector<Instruction> instructions;
    std::vector<PiecewiseTable> tables;
    if (auto r = lower_node(node, instructions, tables); !r) return fail(std::move(r).error());
    return Program::from_parts(std::move(instructions), std::move(tables));
}

}  // namespace velmo
