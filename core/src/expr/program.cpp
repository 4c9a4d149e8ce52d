#include "expr/program.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace velmo {

int arity(OpCode op) {
    switch (op) {
        case OpCode::Const:
        case OpCode::Ref:
            return 0;
        case OpCode::Add:
        case OpCode::Sub:
        case OpCode::Mul:
        case OpCode::Div:
        case OpCode::Pow:
        case OpCode::Max:
        case OpCode::Min:
        case OpCode::Gt:
            return 2;
        case OpCode::Where:
            return 3;
        default:
            return 1;  // the unary functions and Pw
    }
}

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
        if (depth < k) return fail(ModelError{"stack underflow in expression"});
        depth = depth - k + 1;
        p.max_depth_ = std::max(p.max_depth_, depth);
    }
    if (depth != 1) return fail(ModelError{"expression does not reduce to one value"});
    p.instructions_ = std::move(instructions);
    p.tables_ = std::move(tables);
    return p;
}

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

namespace {

inline double sign_of(double x) {
    if (x == 0.0) return 0.0;
    if (std::isnan(x)) return x;
    return std::copysign(1.0, x);
}

}  // namespace

double Program::eval(std::span<const double> table, std::vector<double>& stack) const {
    // The top of the stack lives in `acc`; the rest in the caller's buffer,
    // which validation sized: no bounds checks and no growth inside the loop.
    if (stack.size() < max_depth_) stack.resize(max_depth_);
    double* const base = stack.data();
    double* sp = base;  // one past the last value below the top
    const double* const tab = table.data();
    double acc = 0.0;
    for (const Instruction& ins : instructions_) {
        switch (ins.op) {
            case OpCode::Const:
                *sp++ = acc;
                acc = ins.value;
                break;
            case OpCode::Ref:
                *sp++ = acc;
                acc = tab[ins.index];
                break;
            case OpCode::Neg:
                acc = -acc;
                break;
            case OpCode::Sqrt:
                acc = std::sqrt(acc);
                break;
            case OpCode::Exp:
                acc = std::exp(acc);
                break;
            case OpCode::Log:
                acc = std::log(acc);
                break;
            case OpCode::Abs:
                acc = std::fabs(acc);
                break;
            case OpCode::Tanh:
                acc = std::tanh(acc);
                break;
            case OpCode::Sin:
                acc = std::sin(acc);
                break;
            case OpCode::Cos:
                acc = std::cos(acc);
                break;
            case OpCode::Sign:
                acc = sign_of(acc);
                break;
            case OpCode::Add:
                acc = *--sp + acc;
                break;
            case OpCode::Sub:
                acc = *--sp - acc;
                break;
            case OpCode::Mul:
                acc = *--sp * acc;
                break;
            case OpCode::Div:
                acc = *--sp / acc;
                break;
            case OpCode::Pow: {
                const double a = *--sp;
                acc = (acc == 2.0) ? a * a : std::pow(a, acc);
                break;
            }
            case OpCode::Max: {
                const double a = *--sp;
                acc = (acc <= a) ? a : acc;
                break;
            }
            case OpCode::Min: {
                const double a = *--sp;
                acc = (a <= acc) ? a : acc;
                break;
            }
            case OpCode::Gt: {
                const double a = *--sp;
                acc = (a > acc) ? 1.0 : 0.0;
                break;
            }
            case OpCode::Where: {
                const double a = *--sp;
                const double c = *--sp;
                acc = (c != 0.0) ? a : acc;
                break;
            }
            case OpCode::Pw:
                acc = eval_piecewise(tables_[ins.index], acc);
                break;
        }
    }
    return acc;
}

}  // namespace velmo
