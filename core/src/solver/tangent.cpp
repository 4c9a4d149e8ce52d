/*
 * Records a step's operations and their derivatives into the graph of the innermost scope on the
 * current thread. Single operators pass through tangent_op, which applies the scope's derivative
 * rules to the operands' nodes, while a right-hand side call differentiates a whole graph into the
 * same builder. Both need a live TangentScope, and a node number means something only in the
 * builder that issued it.
 */
#include "solver/tangent.hpp"

#include <cassert>

namespace velmo {

namespace {

thread_local TangentScope* active = nullptr;

}  // namespace

// previous_ takes the outer scope before the body replaces it, so scopes nest and must end in
// reverse order of construction.
TangentScope::TangentScope(GraphBuilder& builder, std::size_t directions)
    : builder_(builder), rules_(builder, directions), zeros_(directions, kZeroTangent), previous_(active) {
    active = this;
}
TangentScope::~TangentScope() { active = previous_; }

TangentScope& TangentScope::current() {
    assert(active != nullptr && "Tangent arithmetic outside a TangentScope");
    return *active;
}

Tangent::Tangent(double value) : value_(TangentScope::current().builder().constant(value)) {}

Tangent tangent_op(OpCode op, const Tangent& a, const Tangent& b, const Tangent& c,
                   const PiecewiseTable* table) {
    TangentScope& scope = TangentScope::current();
    // An empty tangent list stands for all zeros, but the rules take a pointer to one entry per
    // direction, hence the scope's shared zeros. The pointers borrow from the operands.
    auto dual = [&](const Tangent& t) {
        return DualNodes{t.value(), t.tangents().empty() ? scope.zeros() : t.tangents().data()};
    };
    const DualNodes in[3] = {dual(a), dual(b), dual(c)};
    std::uint32_t value = 0;
    std::vector<std::uint32_t> tangents(scope.directions());
    scope.rules().apply(op, in, value, tangents.data(), 0.0, table);
    // Back to the short form: with two directions, two kZeroTangent entries become an empty list,
    // while one real node keeps both.
    bool any = false;
    for (std::uint32_t t : tangents) any = any || t != kZeroTangent;
    if (!any) tangents.clear();
    return Tangent(value, std::move(tangents));
}

void TangentRhs::operator()(const Tangent* y, const Tangent& tau, Tangent* out) {
    TangentScope& scope = TangentScope::current();
    GraphBuilder& b = scope.builder();
    const std::size_t k = scope.directions();
    const std::uint32_t one = b.constant(1.0);
    auto leaf = [&](const GraphNode& g, std::uint32_t& value, std::uint32_t* t) {
        const Tangent* from = nullptr;
        switch (g.source) {
            case Source::State: from = &y[g.index]; break;
            case Source::Time: from = &tau; break;
            case Source::Input:
                // With n_inputs = 3, inputs(2) sets inputs_at to 6, so input 1 reads reference 7.
                // Inputs do not move along any direction.
                value = b.ref(Source::Input, inputs_at + g.index);
                for (std::size_t j = 0; j < k; ++j) t[j] = kZeroTangent;
                return;
            case Source::Param:
                value = b.ref(Source::Param, g.index);
                for (std::size_t j = 0; j < k; ++j) t[j] = directions[j].param == g.index ? one : kZeroTangent;
                return;
        }
        value = from->value();
        for (std::size_t j = 0; j < k; ++j) t[j] = from->tangent(j);
    };
    const TangentNodes nodes = differentiate_into(b, rhs, k, leaf);
    for (std::size_t r = 0; r < nodes.values.size(); ++r) {
        // Tangents lie row by row: for k = 3, result 2 owns entries 6 to 8.
        std::vector<std::uint32_t> t(nodes.tangents.begin() + static_cast<std::ptrdiff_t>(r * k),
                                     nodes.tangents.begin() + static_cast<std::ptrdiff_t>((r + 1) * k));
        out[r] = Tangent(nodes.values[r], std::move(t));
    }
    ++evaluations;
}

}  // namespace velmo
