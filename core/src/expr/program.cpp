#include "expr/program.hpp"

#include "expr/semantics.hpp"

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <limits>
#include <utility>

namespace velmo {

namespace {
std::vector<detail::Step> fuse(const std::vector<Instruction>& ins);
}  // namespace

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
    p.steps_ = fuse(instructions);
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

// Step codes: the OpCodes themselves, then five fused forms per arithmetic
// operator. Fusing never reorders or changes an operation: `a op b` keeps its
// operands, so results are the same bits as the plain instruction list.
constexpr int kAddBase = 32;
constexpr int kSubBase = 40;
constexpr int kMulBase = 48;
constexpr int kDivBase = 56;
constexpr int kOpRef = 0;     // acc = acc op table[index]
constexpr int kOpConst = 1;   // acc = acc op k
constexpr int kRefRef = 2;    // push acc; acc = table[slot] op table[index]
constexpr int kRefConst = 3;  // push acc; acc = table[slot] op k
constexpr int kConstRef = 4;  // push acc; acc = k op table[slot]

int fused_base(OpCode op) {
    switch (op) {
        case OpCode::Add: return kAddBase;
        case OpCode::Sub: return kSubBase;
        case OpCode::Mul: return kMulBase;
        case OpCode::Div: return kDivBase;
        default: return -1;
    }
}

bool is_leaf(const Instruction& i) { return i.op == OpCode::Const || i.op == OpCode::Ref; }

detail::Step plain_step(const Instruction& ins) {
    detail::Step s;
    s.code = static_cast<std::uint8_t>(ins.op);
    if (ins.op == OpCode::Const) {
        s.k = ins.value;
    } else {
        s.index = ins.index;
    }
    return s;
}

// Is the leaf pair (a, b) expressible as one fused push step? The Ref that
// goes into the 32-bit `slot` must fit it.
bool fusable_pair(const Instruction& a, const Instruction& b) {
    if (a.op == OpCode::Const && b.op == OpCode::Const) return false;
    if (a.op == OpCode::Ref) return a.index <= UINT32_MAX;
    return b.index <= UINT32_MAX;
}

std::vector<detail::Step> fuse(const std::vector<Instruction>& ins) {
    std::vector<detail::Step> steps;
    steps.reserve(ins.size());
    std::size_t i = 0;
    while (i < ins.size()) {
        if (i + 2 < ins.size() && is_leaf(ins[i]) && is_leaf(ins[i + 1]) &&
            fused_base(ins[i + 2].op) >= 0 && fusable_pair(ins[i], ins[i + 1])) {
            const Instruction& a = ins[i];
            const Instruction& b = ins[i + 1];
            detail::Step s;
            const int base = fused_base(ins[i + 2].op);
            if (a.op == OpCode::Ref && b.op == OpCode::Ref) {
                s.code = static_cast<std::uint8_t>(base + kRefRef);
                s.slot = static_cast<std::uint32_t>(a.index);
                s.index = b.index;
            } else if (a.op == OpCode::Ref) {
                s.code = static_cast<std::uint8_t>(base + kRefConst);
                s.slot = static_cast<std::uint32_t>(a.index);
                s.k = b.value;
            } else {
                s.code = static_cast<std::uint8_t>(base + kConstRef);
                s.k = a.value;
                s.slot = static_cast<std::uint32_t>(b.index);
            }
            steps.push_back(s);
            i += 3;
        } else if (i + 1 < ins.size() && is_leaf(ins[i]) && fused_base(ins[i + 1].op) >= 0) {
            detail::Step s = plain_step(ins[i]);
            const bool ref = ins[i].op == OpCode::Ref;
            s.code = static_cast<std::uint8_t>(fused_base(ins[i + 1].op) + (ref ? kOpRef : kOpConst));
            steps.push_back(s);
            i += 2;
        } else {
            steps.push_back(plain_step(ins[i]));
            i += 1;
        }
    }
    return steps;
}

}  // namespace

#define VELMO_FUSED_CASES(BASE, OP)                        \
    case BASE + kOpRef:                                    \
        acc = acc OP tab[st.index];                        \
        break;                                             \
    case BASE + kOpConst:                                  \
        acc = acc OP st.k;                                 \
        break;                                             \
    case BASE + kRefRef:                                   \
        *sp++ = acc;                                       \
        acc = tab[st.slot] OP tab[st.index];               \
        break;                                             \
    case BASE + kRefConst:                                 \
        *sp++ = acc;                                       \
        acc = tab[st.slot] OP st.k;                        \
        break;                                             \
    case BASE + kConstRef:                                 \
        *sp++ = acc;                                       \
        acc = st.k OP tab[st.slot];                        \
        break;

#define VELMO_CODE(op) static_cast<std::uint8_t>(OpCode::op)

double Program::eval(std::span<const double> table, std::vector<double>& stack) const {
    // The top of the stack lives in `acc`; the rest in the caller's buffer,
    // which validation sized: no bounds checks and no growth inside the loop.
    if (stack.size() < max_depth_) stack.resize(max_depth_);
    double* sp = stack.data();  // one past the last value below the top
    const double* const tab = table.data();
    double acc = 0.0;
    for (const detail::Step& st : steps_) {
        switch (st.code) {
            case VELMO_CODE(Const):
                *sp++ = acc;
                acc = st.k;
                break;
            case VELMO_CODE(Ref):
                *sp++ = acc;
                acc = tab[st.index];
                break;
            case VELMO_CODE(Neg):
                acc = ops::neg(acc);
                break;
            case VELMO_CODE(Sqrt):
                acc = std::sqrt(acc);
                break;
            case VELMO_CODE(Exp):
                acc = std::exp(acc);
                break;
            case VELMO_CODE(Log):
                acc = std::log(acc);
                break;
            case VELMO_CODE(Abs):
                acc = ops::abs(acc);
                break;
            case VELMO_CODE(Tanh):
                acc = std::tanh(acc);
                break;
            case VELMO_CODE(Sin):
                acc = std::sin(acc);
                break;
            case VELMO_CODE(Cos):
                acc = std::cos(acc);
                break;
            case VELMO_CODE(Sign):
                acc = ops::sign(acc);
                break;
            case VELMO_CODE(Add):
                acc = *--sp + acc;
                break;
            case VELMO_CODE(Sub):
                acc = *--sp - acc;
                break;
            case VELMO_CODE(Mul):
                acc = *--sp * acc;
                break;
            case VELMO_CODE(Div):
                acc = *--sp / acc;
                break;
            case VELMO_CODE(Pow): {
                const double a = *--sp;
                acc = ops::pow(a, acc);
                break;
            }
            case VELMO_CODE(Max): {
                const double a = *--sp;
                acc = ops::max(a, acc);
                break;
            }
            case VELMO_CODE(Min): {
                const double a = *--sp;
                acc = ops::min(a, acc);
                break;
            }
            case VELMO_CODE(Gt): {
                const double a = *--sp;
                acc = ops::gt(a, acc);
                break;
            }
            case VELMO_CODE(Where): {
                const double a = *--sp;
                const double c = *--sp;
                acc = ops::where(c, a, acc);
                break;
            }
            case VELMO_CODE(Pw):
                acc = eval_piecewise(tables_[st.index], acc);
                break;
            VELMO_FUSED_CASES(kAddBase, +)
            VELMO_FUSED_CASES(kSubBase, -)
            VELMO_FUSED_CASES(kMulBase, *)
            VELMO_FUSED_CASES(kDivBase, /)
            default:
                __builtin_unreachable();
        }
    }
    return acc;
}

#undef VELMO_FUSED_CASES
#undef VELMO_CODE

}  // namespace velmo
