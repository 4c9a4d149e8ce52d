// Random expression trees: the reference loop must give the same bits as a
// direct recursive evaluation of the tree.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "expr/program.hpp"

namespace velmo {
namespace {

// Owns its operands, and kids keeps them in operand order: kids[0] is the left operand, or the
// condition of a Where.
struct Node {
    Instruction ins;
    std::vector<std::unique_ptr<Node>> kids;
};

// Const and Ref are absent because random_tree makes them as leaves. An operator missing from this
// list is never drawn.
constexpr OpCode kOps[] = {OpCode::Neg, OpCode::Sqrt, OpCode::Exp,  OpCode::Log, OpCode::Abs,
                           OpCode::Tanh, OpCode::Sin, OpCode::Cos,  OpCode::Sign, OpCode::Add,
                           OpCode::Sub, OpCode::Mul,  OpCode::Div,  OpCode::Pow, OpCode::Max,
                           OpCode::Min, OpCode::Gt,   OpCode::Where, OpCode::Pw};

// Two segments, with coefficients in rising powers of the distance from the segment's left knot.
// At x = 1 the second applies with d = 1: 0.25 - 2 + 0.75 = -1.
const PiecewiseTable kTable{{-1, 0, 2}, {{0.5, 1, -1}, {0.25, -2, 0.75}}};

// The depth bounds the recursion, and above depth 0 a node still becomes a leaf three times in
// ten. Every choice draws from the one rng, so adding or reordering a draw changes all later
// trees.
std::unique_ptr<Node> random_tree(std::mt19937_64& rng, int depth) {
    auto n = std::make_unique<Node>();
    std::uniform_int_distribution<int> pick(0, 9);
    if (depth == 0 || pick(rng) < 3) {
        if (pick(rng) < 5) {
            // The remainder keeps slots within 0 to 3, the four entries of each table in the test.
            n->ins = Instruction::ref(static_cast<std::uint64_t>(pick(rng) % 4));
        } else {
            const double consts[] = {0.0, -0.0, 2.0, -1.5, 0.3, 1e300, NAN, INFINITY};
            // Draws 8 and 9 wrap to the first two entries, so the signed zeros come up twice as
            // often as the others.
            n->ins = Instruction::constant(consts[pick(rng) % 8]);
        }
        return n;
    }
    const OpCode op = kOps[std::uniform_int_distribution<int>(0, std::size(kOps) - 1)(rng)];
    n->ins = op == OpCode::Pw ? Instruction::pw(0) : Instruction::plain(op);
    for (int i = 0; i < arity(op); ++i) n->kids.push_back(random_tree(rng, depth - 1));
    return n;
}

// Emits operands from left to right before their operator, so a - b becomes a, b, Sub.
void postfix(const Node& n, std::vector<Instruction>& out) {
    for (const auto& k : n.kids) postfix(*k, out);
    out.push_back(n.ins);
}

// Evaluates all operands first, both choices of a Where included, then applies the node's
// operator.
double reference(const Node& n, const std::vector<double>& t) {
    std::vector<double> v;
    for (const auto& k : n.kids) v.push_back(reference(*k, t));
    switch (n.ins.op) {
        case OpCode::Const: return n.ins.value;
        case OpCode::Ref: return t[n.ins.index];
        case OpCode::Neg: return -v[0];
        case OpCode::Sqrt: return std::sqrt(v[0]);
        case OpCode::Exp: return std::exp(v[0]);
        case OpCode::Log: return std::log(v[0]);
        case OpCode::Abs: return std::fabs(v[0]);
        case OpCode::Tanh: return std::tanh(v[0]);
        case OpCode::Sin: return std::sin(v[0]);
        case OpCode::Cos: return std::cos(v[0]);
        case OpCode::Sign:
            return v[0] == 0.0 ? 0.0 : (std::isnan(v[0]) ? v[0] : std::copysign(1.0, v[0]));
        case OpCode::Add: return v[0] + v[1];
        case OpCode::Sub: return v[0] - v[1];
        case OpCode::Mul: return v[0] * v[1];
        case OpCode::Div: return v[0] / v[1];
        case OpCode::Pow: return v[1] == 2.0 ? v[0] * v[0] : std::pow(v[0], v[1]);
        // A comparison with NaN is false, so Max and Min then give the second operand. Equal zeros
        // give the first.
        case OpCode::Max: return v[1] <= v[0] ? v[0] : v[1];
        case OpCode::Min: return v[0] <= v[1] ? v[0] : v[1];
        case OpCode::Gt: return v[0] > v[1] ? 1.0 : 0.0;
        case OpCode::Where: return v[0] != 0.0 ? v[1] : v[2];
        case OpCode::Pw: return eval_piecewise(kTable, v[0]);
    }
    return 0.0;
}

bool same_bits(double a, double b) {
    if (std::isnan(a) && std::isnan(b)) return true;
    return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(RandomPrograms, EvaluatorMatchesTreeSemanticsBitForBit) {
    std::mt19937_64 rng(20261216);
    const std::vector<std::vector<double>> tables = {
        {0.5, -2.0, 3.0, 0.0}, {-0.0, 1e-300, -7.25, 2.0}, {NAN, INFINITY, -1.0, 0.75}};
    // Shared by all trials, so each evaluation starts with whatever the previous one left in it.
    std::vector<double> stack;
    for (int trial = 0; trial < 3000; ++trial) {
        const auto tree = random_tree(rng, 1 + trial % 7);
        std::vector<Instruction> ins;
        postfix(*tree, ins);
        auto p = Program::from_parts(ins, {kTable});
        ASSERT_TRUE(p.ok());
        for (const auto& t : tables) {
            const double want = reference(*tree, t);
            const double got = p->eval(t, stack);
            ASSERT_TRUE(same_bits(want, got)) << "trial " << trial << ": " << want << " vs " << got;
        }
    }
}

}  // namespace
}  // namespace velmo
