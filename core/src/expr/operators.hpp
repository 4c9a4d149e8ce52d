#pragma once
// The operators of the expression language, declared once. Everything that
// needs to know an operator (the lowering's name table, the stack discipline,
// the evaluators and the code generator) is built from this list, so adding
// one is a one-line change here plus its semantics.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velmo {

// X(Name, name in documents, values taken from the stack, operands in a document).
// Every operator pushes one value. Const, Ref and Pw carry an immediate operand
// (the constant, the slot, the piecewise table) that the stack does not hold.
#define VELMO_OPERATORS(X)      \
    X(Const, "const", 0, 1)     \
    X(Ref, "ref", 0, 1)         \
    X(Neg, "neg", 1, 1)         \
    X(Sqrt, "sqrt", 1, 1)       \
    X(Exp, "exp", 1, 1)         \
    X(Log, "log", 1, 1)         \
    X(Abs, "abs", 1, 1)         \
    X(Tanh, "tanh", 1, 1)       \
    X(Sin, "sin", 1, 1)         \
    X(Cos, "cos", 1, 1)         \
    X(Sign, "sign", 1, 1)       \
    X(Add, "add", 2, 2)         \
    X(Sub, "sub", 2, 2)         \
    X(Mul, "mul", 2, 2)         \
    X(Div, "div", 2, 2)         \
    X(Pow, "pow", 2, 2)         \
    X(Max, "max", 2, 2)         \
    X(Min, "min", 2, 2)         \
    X(Gt, "gt", 2, 2)           \
    X(Where, "where", 3, 3)     \
    X(Pw, "pw", 1, 3)

#define VELMO_OP_ENUM(name, text, takes, operands) name,
enum class OpCode : std::uint8_t { VELMO_OPERATORS(VELMO_OP_ENUM) };
#undef VELMO_OP_ENUM

struct OperatorInfo {
    std::string_view name;  // as written in documents
    OpCode op;
    int takes;                // values taken from the stack
    std::size_t operands;     // operands after the name in a document node
};

#define VELMO_OP_INFO(name, text, takes, operands) OperatorInfo{text, OpCode::name, takes, operands},
inline constexpr std::array kOperatorList{VELMO_OPERATORS(VELMO_OP_INFO)};
#undef VELMO_OP_INFO

inline constexpr std::size_t kOperatorCount = kOperatorList.size();

// The list is in opcode order, so an opcode indexes it directly.
constexpr const OperatorInfo& operator_info(OpCode op) {
    return kOperatorList[static_cast<std::size_t>(op)];
}

// How many values an instruction takes from the stack (it always pushes one).
constexpr int arity(OpCode op) { return operator_info(op).takes; }

// The operator written as `name` in documents, or nullptr.
constexpr const OperatorInfo* find_operator(std::string_view name) {
    // Loading looks up every node of every expression: the first letter
    // rules out most names before a whole comparison.
    if (name.empty()) return nullptr;
    for (const OperatorInfo& info : kOperatorList) {
        if (info.name[0] == name[0] && info.name == name) return &info;
    }
    return nullptr;
}

}  // namespace velmo
