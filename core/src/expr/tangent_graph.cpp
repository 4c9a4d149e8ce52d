#include "expr/tangent_graph.hpp"

#include <limits>
#include <utility>

// Every operator needs a rule: one missing from the switch below must stop
// the build, not give a silent zero derivative.
#pragma GCC diagnostic error "-Wswitch"

namespace velmo {

PiecewiseTable derivative_table(const PiecewiseTable& table) {
    PiecewiseTable d;
    d.knots = table.knots;
    d.coefs.reserve(table.coefs.size());
    // ((0 d + 2 c2) d + c1) by pw's own evaluation: c1 + 2 c2 d wherever d
    // is finite. Doubling is exact.
    for (const auto& c : table.coefs) d.coefs.push_back({c[1], c[2] + c[2], 0.0});
    return d;
}

// Partial derivatives are nodes of values only, made once per operation and
// shared by all directions; they are made only when some direction needs
// them, since every node of a graph is computed at every evaluation.
TangentRules::TangentRules(GraphBuilder& builder, std::size_t directions)
    : b_(builder), k_(directions), one_(builder.constant(1.0)) {}

void TangentRules::apply(OpCode op, const DualNodes* in, std::uint32_t& v, std::uint32_t* d,
                         double constant, const PiecewiseTable* table) {
    const int n = arity(op);
    const std::uint32_t a = n > 0 ? in[0].value : 0, bv = n > 1 ? in[1].value : 0,
                        c = n > 2 ? in[2].value : 0;
    const std::uint32_t* da = n > 0 ? in[0].tangents : nullptr;
    const std::uint32_t* db = n > 1 ? in[1].tangents : nullptr;
    const std::uint32_t* dc = n > 2 ? in[2].tangents : nullptr;
    auto zero = [&] {
        for (std::size_t j = 0; j < k_; ++j) d[j] = kZeroTangent;
    };
    switch (op) {
        case OpCode::Const:
            v = b_.constant(constant);
            zero();
            return;
        case OpCode::Ref:
            // A leaf: the caller's value and tangents, as they are.
            v = in[0].value;
            for (std::size_t j = 0; j < k_; ++j) d[j] = in[0].tangents[j];
            return;
        case OpCode::Neg:
            v = b_.node(OpCode::Neg, a);
            for (std::size_t j = 0; j < k_; ++j) d[j] = negate(da[j]);
            return;
        case OpCode::Sqrt:
            v = b_.node(OpCode::Sqrt, a);
            return chain(da, d, [&] { return b_.node(OpCode::Div, b_.constant(0.5), v); }, kSingular);
        case OpCode::Exp:
            v = b_.node(OpCode::Exp, a);
            return chain(da, d, [&] { return v; });
        case OpCode::Log:
            v = b_.node(OpCode::Log, a);
            return chain(da, d, [&] { return b_.node(OpCode::Div, one_, a); }, kSingular);
        case OpCode::Abs:
            v = b_.node(OpCode::Abs, a);
            return chain(da, d, [&] { return b_.node(OpCode::Sign, a); });
        case OpCode::Tanh:
            v = b_.node(OpCode::Tanh, a);
            return chain(da, d, [&] { return b_.node(OpCode::Sub, one_, b_.node(OpCode::Mul, v, v)); });
        case OpCode::Sin:
            v = b_.node(OpCode::Sin, a);
            return chain(da, d, [&] { return b_.node(OpCode::Cos, a); });
        case OpCode::Cos:
            v = b_.node(OpCode::Cos, a);
            return chain(da, d, [&] { return b_.node(OpCode::Neg, b_.node(OpCode::Sin, a)); });
        case OpCode::Sign:
            v = b_.node(OpCode::Sign, a);
            zero();
            return;
        case OpCode::Add:
            v = b_.node(OpCode::Add, a, bv);
            for (std::size_t j = 0; j < k_; ++j) d[j] = plus(da[j], db[j]);
            return;
        case OpCode::Sub:
            v = b_.node(OpCode::Sub, a, bv);
            for (std::size_t j = 0; j < k_; ++j) d[j] = minus(da[j], db[j]);
            return;
        case OpCode::Mul:
            v = b_.node(OpCode::Mul, a, bv);
            for (std::size_t j = 0; j < k_; ++j) d[j] = plus(scale(bv, da[j]), scale(a, db[j]));
            return;
        case OpCode::Div:
            // (da - v db) / b: the quotient's own value instead of a / b^2.
            v = b_.node(OpCode::Div, a, bv);
            for (std::size_t j = 0; j < k_; ++j) {
                const std::uint32_t num = minus(da[j], scale(v, db[j]));
                d[j] = num == kZeroTangent ? kZeroTangent : b_.node(OpCode::Div, num, bv);
            }
            return;
        case OpCode::Pow: return pow(a, bv, da, db, v, d);
        case OpCode::Max:
            v = b_.node(OpCode::Max, a, bv);
            return select(da, db, d, [&] { return not_greater(bv, a); });
        case OpCode::Min:
            v = b_.node(OpCode::Min, a, bv);
            return select(da, db, d, [&] { return not_greater(a, bv); });
        case OpCode::Gt:
            v = b_.node(OpCode::Gt, a, bv);
            zero();
            return;
        case OpCode::Where:
            v = b_.node(OpCode::Where, a, bv, c);
            return select(db, dc, d, [&] { return a; });
        case OpCode::Pw: {
            v = b_.node(OpCode::Pw, a, 0, 0, b_.table(*table));
            return chain(da, d, [&] {
                return b_.node(OpCode::Pw, a, 0, 0, b_.table(derivative_table(*table)));
            });
        }
    }
}

bool TangentRules::any(const std::uint32_t* t, std::size_t k) {
    for (std::size_t j = 0; j < k; ++j)
        if (t[j] != kZeroTangent) return true;
    return false;
}

// d = f'(x) dx in every direction, f'(x) made by `partial` if needed.
template <class Partial>
void TangentRules::chain(const std::uint32_t* dx, std::uint32_t* d, Partial partial, bool singular) {
    const std::uint32_t p = any(dx, k_) ? partial() : kZeroTangent;
    for (std::size_t j = 0; j < k_; ++j) d[j] = singular ? scale_singular(p, dx[j]) : scale(p, dx[j]);
}

// p t; a unit factor is left out, since x * 1 is x.
std::uint32_t TangentRules::scale(std::uint32_t p, std::uint32_t t) {
    if (t == kZeroTangent) return kZeroTangent;
    if (t == one_) return p;
    if (p == one_) return t;
    return b_.node(OpCode::Mul, p, t);
}
// p t, but t itself where t is zero.
std::uint32_t TangentRules::scale_singular(std::uint32_t p, std::uint32_t t) {
    if (t == kZeroTangent || t == one_) return scale(p, t);
    return b_.node(OpCode::Where, t, scale(p, t), t);
}
std::uint32_t TangentRules::plus(std::uint32_t s, std::uint32_t t) {
    if (s == kZeroTangent) return t;
    if (t == kZeroTangent) return s;
    return b_.node(OpCode::Add, s, t);
}
std::uint32_t TangentRules::minus(std::uint32_t s, std::uint32_t t) {
    if (t == kZeroTangent) return s;
    if (s == kZeroTangent) return negate(t);
    return b_.node(OpCode::Sub, s, t);
}
std::uint32_t TangentRules::negate(std::uint32_t t) {
    return t == kZeroTangent ? kZeroTangent : b_.node(OpCode::Neg, t);
}

void TangentRules::pow(std::uint32_t a, std::uint32_t e, const std::uint32_t* da,
                       const std::uint32_t* de, std::uint32_t& v, std::uint32_t* d) {
    v = b_.node(OpCode::Pow, a, e);
    std::uint32_t pa = kZeroTangent, pe = kZeroTangent;
    if (any(da, k_)) {
        // pow(a, 0) is 1 for every a: slope 0, where 0 * pow(a, -1) is
        // NaN at a zero, infinite or NaN base.
        const std::uint32_t lowered = b_.node(OpCode::Sub, e, one_);
        // pow(a, 1) is a for every a (the exact result, which pow returns):
        // the slope of a square then costs no call.
        const std::uint32_t power = lowered == one_ ? a : b_.node(OpCode::Pow, a, lowered);
        pa = b_.node(OpCode::Where, e, b_.node(OpCode::Mul, e, power), e);
    }
    // A power of zero (a zero base under a positive exponent) stays zero
    // as the exponent moves: its slope is 0, where v log(a) is 0 * -inf.
    if (any(de, k_)) pe = b_.node(OpCode::Where, v, b_.node(OpCode::Mul, v, b_.node(OpCode::Log, a)), v);
    for (std::size_t j = 0; j < k_; ++j)
        d[j] = plus(scale_singular(pa, da[j]), scale_singular(pe, de[j]));
}

// 1.0 where x <= y, otherwise 0.0 (a NaN on either side gives 0.0): the
// comparison by which max and min select, which gt alone cannot express
// because it does not tell a tie from a NaN. |z| > -1 holds for every z
// but NaN.
std::uint32_t TangentRules::not_greater(std::uint32_t x, std::uint32_t y) {
    const std::uint32_t minus_one = b_.constant(-1.0);
    const std::uint32_t ordered =
        b_.node(OpCode::Mul, b_.node(OpCode::Gt, b_.node(OpCode::Abs, x), minus_one),
                b_.node(OpCode::Gt, b_.node(OpCode::Abs, y), minus_one));
    const std::uint32_t not_above = b_.node(OpCode::Sub, one_, b_.node(OpCode::Gt, x, y));
    return b_.node(OpCode::Mul, not_above, ordered);
}

// where(condition, first, second) in every direction; the condition is
// made only if some direction needs it.
template <class Condition>
void TangentRules::select(const std::uint32_t* first, const std::uint32_t* second,
                          std::uint32_t* d, Condition condition) {
    std::uint32_t cond = kZeroTangent;
    for (std::size_t j = 0; j < k_; ++j) {
        if (first[j] == kZeroTangent && second[j] == kZeroTangent) {
            d[j] = kZeroTangent;
            continue;
        }
        if (cond == kZeroTangent) cond = condition();
        d[j] = b_.node(OpCode::Where, cond, or_zero(first[j]), or_zero(second[j]));
    }
}
std::uint32_t TangentRules::or_zero(std::uint32_t t) {
    return t == kZeroTangent ? b_.constant(0.0) : t;
}

TangentNodes differentiate_into(GraphBuilder& builder, const Graph& source, std::size_t directions,
                                const TangentLeaf& leaf) {
    const std::vector<GraphNode>& nodes = source.nodes();
    std::vector<std::uint32_t> value(nodes.size());
    std::vector<std::uint32_t> tangent(nodes.size() * directions);
    std::vector<std::uint32_t> leaf_tangents(directions);
    TangentRules rules(builder, directions);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const GraphNode& g = nodes[i];
        DualNodes in[3];
        if (g.op == OpCode::Ref) {
            leaf(g, in[0].value, leaf_tangents.data());
            in[0].tangents = leaf_tangents.data();
        } else {
            for (int k = 0; k < arity(g.op); ++k) in[k] = {value[g.in[k]], tangent.data() + g.in[k] * directions};
        }
        rules.apply(g.op, in, value[i], tangent.data() + i * directions,
                    g.op == OpCode::Const ? g.value : 0.0,
                    g.op == OpCode::Pw ? &source.tables()[g.index] : nullptr);
    }

    TangentNodes out;
    out.values.reserve(source.outputs().size());
    out.tangents.reserve(source.outputs().size() * directions);
    for (std::uint32_t o : source.outputs()) {
        out.values.push_back(value[o]);
        for (std::size_t j = 0; j < directions; ++j) out.tangents.push_back(tangent[o * directions + j]);
    }
    return out;
}

Graph tangent_graph(const Graph& source, std::uint64_t n_states,
                    std::span<const Direction> directions) {
    GraphBuilder b(SlotLayout{});
    const std::size_t k = directions.size();
    const std::uint32_t one = b.constant(1.0);
    auto leaf = [&](const GraphNode& g, std::uint32_t& value, std::uint32_t* t) {
        value = b.ref(g.source, g.index);
        for (std::size_t j = 0; j < k; ++j) {
            const Direction& dir = directions[j];
            std::uint32_t tj = kZeroTangent;
            if (g.source == Source::State) {
                if (dir.seeded) tj = b.ref(Source::State, n_states + g.index * k + j);
                if (dir.state == g.index) tj = tj == kZeroTangent ? one : b.node(OpCode::Add, tj, one);
            } else if (g.source == Source::Param && dir.param == g.index) {
                tj = one;
            }
            t[j] = tj;
        }
    };
    const TangentNodes nodes = differentiate_into(b, source, k, leaf);
    for (std::uint32_t v : nodes.values) b.output(v);
    for (std::uint32_t t : nodes.tangents) b.output(t == kZeroTangent ? b.constant(0.0) : t);
    return b.finish();
}

}  // namespace velmo
