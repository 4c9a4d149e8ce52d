#include "expr/program.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "common/messages.hpp"

namespace velmo {

Instruction Instruction::constant(double v) {
    Instruction i;
    i.op = OpCode::Const;
    i.value = v;
    return i;
}

Instruction Instruction::ref(std::uint64_t slot) {
    Instruction i;
    i.op = OpCode::Ref;
    i.index = slot;
    return i;
}

Instruction Instruction::pw(std::uint64_t table) {
    Instruction i;
    i.op = OpCode::Pw;
    i.index = table;
    return i;
}

Instruction Instruction::plain(OpCode op) {
    Instruction i;
    i.op = op;
    i.index = 0;
    return i;
}

Result<Program, ModelError> Program::from_parts(std::vector<Instruction> instructions,
                                                std::vector<PiecewiseTable> tables) {
    Program p;
    std::size_t depth = 0;
    for (const Instruction& ins : instructions) {
        if (ins.op == OpCode::Ref) {
            p.max_slot_ = p.max_slot_ ? std::max(*p.max_slot_, ins.index) : ins.index;
        }
        const auto k = static_cast<std::size_t>(arity(ins.op));
        if (depth < k) return fail(ModelError{messages::kStackUnderflow});
        depth = depth - k + 1;
        p.max_depth_ = std::max(p.max_depth_, depth);
    }
    if (depth != 1) return fail(ModelError{messages::kNotOneValue});
    p.instructions_ = std::move(instructions);
    p.tables_ = std::move(tables);
    return p;
}

double Program::eval(std::span<const double> table, std::vector<double>& stack) const {
    // The top of the stack lives in `acc`; the rest in the caller's buffer,
    // which validation sized: no bounds checks and no growth inside the loop.
    if (stack.size() < max_depth_) stack.resize(max_depth_);
    double* sp = stack.data();  // one past the last value below the top
    const double* const tab = table.data();
    double acc = 0.0;
    for (const Instruction& ins : instructions_) {
        // The new top is returned rather than assigned inside, which keeps
        // it in a register across the switch.
        acc = dispatch(ins.op, [&](auto op) __attribute__((always_inline)) -> double {
            using Op = decltype(op);
            if constexpr (Op::code == OpCode::Const) {
                *sp++ = acc;
                return ins.value;
            } else if constexpr (Op::code == OpCode::Ref) {
                *sp++ = acc;
                return tab[ins.index];
            } else if constexpr (Op::leaf) {
                static_assert(kUnhandled<Op::code>, "a leaf the reference loop cannot read");
            } else {
                const PiecewiseTable* pw = Op::table ? &tables_[ins.index] : nullptr;
                // The top of the stack is the last operand; the others lie below it in order.
                sp -= Op::takes - 1;
                const double top = acc;
                return Op::compute_with(pw, [&](int k) { return k + 1 < Op::takes ? sp[k] : top; });
            }
        });
    }
    return acc;
}

}  // namespace velmo
