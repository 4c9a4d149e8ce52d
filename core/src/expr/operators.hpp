#pragma once
// The operators of the expression language, declared once. Everything that
// needs to know an operator (the lowering's name table, the stack discipline,
// the evaluators, the constant folding and the code generator) is built from
// this list, and every evaluator dispatches through `dispatch`, so adding an
// operator is one line here plus its function in semantics.hpp; an evaluator
// that has no rule for its kind fails to compile.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "expr/piecewise.hpp"
#include "expr/semantics.hpp"

namespace velmo {

// How machine code computes an operator: an SSE arithmetic instruction, a
// sign-bit mask, a branch-free selection, or a call of its function in
// semantics.hpp by address. Leaves are read, not computed.
enum class Emit : std::uint8_t { Leaf, Arithmetic, Bitwise, Select, Call };

// LEAF(Name, name in documents, operands in a document): pushes a value read
// from its immediate operand (the constant, the table slot).
// OP(Name, name in documents, values taken from the stack, operands in a
// document, Emit kind, function in velmo::ops): pushes the function of the
// values it takes. An operator with more operands in a document than it
// takes from the stack (pw) has a piecewise table as its immediate operand,
// passed to its function before the values.
#define VELMO_OPERATORS(LEAF, OP)                          \
    LEAF(Const, "const", 1)                                \
    LEAF(Ref, "ref", 1)                                    \
    OP(Neg, "neg", 1, 1, Bitwise, neg)                     \
    OP(Sqrt, "sqrt", 1, 1, Arithmetic, sqrt)               \
    OP(Exp, "exp", 1, 1, Call, exp)                        \
    OP(Log, "log", 1, 1, Call, log)                        \
    OP(Abs, "abs", 1, 1, Bitwise, abs)                     \
    OP(Tanh, "tanh", 1, 1, Call, tanh)                     \
    OP(Sin, "sin", 1, 1, Call, sin)                        \
    OP(Cos, "cos", 1, 1, Call, cos)                        \
    OP(Sign, "sign", 1, 1, Call, sign)                     \
    OP(Add, "add", 2, 2, Arithmetic, add)                  \
    OP(Sub, "sub", 2, 2, Arithmetic, sub)                  \
    OP(Mul, "mul", 2, 2, Arithmetic, mul)                  \
    OP(Div, "div", 2, 2, Arithmetic, div)                  \
    OP(Pow, "pow", 2, 2, Call, pow)                        \
    OP(Max, "max", 2, 2, Select, max)                      \
    OP(Min, "min", 2, 2, Select, min)                      \
    OP(Gt, "gt", 2, 2, Select, gt)                         \
    OP(Where, "where", 3, 3, Select, where)                \
    OP(Pw, "pw", 1, 3, Call, eval_piecewise)

#define VELMO_LEAF_ENUM(name, text, operands) name,
#define VELMO_OP_ENUM(name, text, takes, operands, emit, fn) name,
enum class OpCode : std::uint8_t { VELMO_OPERATORS(VELMO_LEAF_ENUM, VELMO_OP_ENUM) };
#undef VELMO_LEAF_ENUM
#undef VELMO_OP_ENUM

struct OperatorInfo {
    std::string_view name;  // as written in documents
    OpCode op;
    int takes;                // values taken from the stack
    std::size_t operands;     // operands after the name in a document node
    Emit emit;
    bool table;               // has a piecewise table as immediate operand
};

#define VELMO_LEAF_INFO(name, text, operands) \
    OperatorInfo{text, OpCode::name, 0, operands, Emit::Leaf, false},
#define VELMO_OP_INFO(name, text, takes, operands, emit, fn) \
    OperatorInfo{text, OpCode::name, takes, operands, Emit::emit, (operands) > (takes)},
inline constexpr std::array kOperatorList{VELMO_OPERATORS(VELMO_LEAF_INFO, VELMO_OP_INFO)};
#undef VELMO_LEAF_INFO
#undef VELMO_OP_INFO

inline constexpr std::size_t kOperatorCount = kOperatorList.size();
static_assert(kOperatorCount <= 256, "opcodes are one byte");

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

namespace detail {
// The type of an operator's function, so that machine code can call it by
// address: its values, after the table for an operator with one. Operators
// of another shape need their signature (and its register use in the code
// generator) first.
template <int Takes, bool Table>
struct ScalarSignature;
template <>
struct ScalarSignature<1, false> { using type = double (*)(double); };
template <>
struct ScalarSignature<2, false> { using type = double (*)(double, double); };
template <>
struct ScalarSignature<3, false> { using type = double (*)(double, double, double); };
template <>
struct ScalarSignature<1, true> { using type = double (*)(const PiecewiseTable&, double); };

// The operator's function. Operands pass by reference, so that a table is
// never copied; the values are inlined into registers all the same.
template <OpCode Op>
struct Scalar;  // defined for every operator that computes, below

#define VELMO_LEAF_SCALAR(name, text, operands)
#define VELMO_OP_SCALAR(name, text, takes, operands, emit, fn)                                \
    template <>                                                                           \
    struct Scalar<OpCode::name> {                                                         \
        using Fn = ScalarSignature<(takes), ((operands) > (takes))>::type;                \
        static double compute(const auto&... a) { return ops::fn(a...); }                \
        static Fn address() { return static_cast<Fn>(&ops::fn); }                         \
    };
VELMO_OPERATORS(VELMO_LEAF_SCALAR, VELMO_OP_SCALAR)
#undef VELMO_LEAF_SCALAR
#undef VELMO_OP_SCALAR
}  // namespace detail

// An operator known at compile time; evaluators receive one from dispatch.
template <OpCode Op>
struct Operator {
    static constexpr OpCode code = Op;
    static constexpr const OperatorInfo& info = kOperatorList[static_cast<std::size_t>(Op)];
    static constexpr int takes = info.takes;
    static constexpr Emit emit = info.emit;
    static constexpr bool leaf = emit == Emit::Leaf;
    static constexpr bool table = info.table;

    // Its value from the values it takes, in document order; `pw_table` only
    // for an operator with a table.
    template <class... D>
    [[gnu::always_inline]] static double compute([[maybe_unused]] const PiecewiseTable* pw_table,
                                                 D... values) {
        static_assert(!leaf && sizeof...(D) == static_cast<std::size_t>(takes));
        if constexpr (table) {
            return detail::Scalar<Op>::compute(*pw_table, values...);
        } else {
            return detail::Scalar<Op>::compute(values...);
        }
    }
    // The same, with the values given by operand(0), ..., operand(takes - 1).
    template <class Get>
    [[gnu::always_inline]] static double compute_with(const PiecewiseTable* pw_table, Get operand) {
        static_assert(!leaf);
        return [&]<std::size_t... K>(std::index_sequence<K...>) __attribute__((always_inline)) {
            return compute(pw_table, operand(K)...);
        }(std::make_index_sequence<static_cast<std::size_t>(takes)>{});
    }
    // The function machine code calls for it.
    static auto address() { return detail::Scalar<Op>::address(); }
};

// For a branch of `if constexpr` that must not be reached: naming the
// operator makes the failure say which one an evaluator forgot.
template <OpCode Op>
inline constexpr bool kUnhandled = false;

// Calls f(Operator<op>{}) for the run-time `op`: one switch over the whole
// list, so an evaluator written as a generic f covers every operator, and
// the compiler inlines f's branch into each case.
template <class F>
[[gnu::always_inline]] inline decltype(auto) dispatch(OpCode op, F&& f) {
    switch (op) {
#define VELMO_LEAF_CASE(name, text, operands) \
    case OpCode::name: return f(Operator<OpCode::name>{});
#define VELMO_OP_CASE(name, text, takes, operands, emit, fn) \
    case OpCode::name: return f(Operator<OpCode::name>{});
        VELMO_OPERATORS(VELMO_LEAF_CASE, VELMO_OP_CASE)
#undef VELMO_LEAF_CASE
#undef VELMO_OP_CASE
    }
    __builtin_unreachable();
}

}  // namespace velmo
