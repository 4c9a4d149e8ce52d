/*
 * Turns arithmetic on Traced values into nodes of the builder that the innermost scope on this
 * thread has made active. Constants, operators and input references each ask for that builder when
 * they run, so a scope must be alive first. inline_graph copies a finished graph into it, putting
 * the caller's values in place of the leaves.
 */
#include "solver/traced.hpp"

#include <cassert>

namespace velmo {

namespace {

thread_local GraphBuilder* active = nullptr;

}  // namespace

// Saves the outer builder before replacing it, so that the destructor can restore it when scopes
// nest.
TraceScope::TraceScope(GraphBuilder& builder) : previous_(active) { active = &builder; }
TraceScope::~TraceScope() { active = previous_; }

GraphBuilder& TraceScope::builder() {
    assert(active != nullptr && "Traced arithmetic outside a TraceScope");
    return *active;
}

Traced::Traced(double value) : id_(TraceScope::builder().constant(value)) {}

Traced trace_op(OpCode op, Traced a, Traced b, Traced c) {
    return Traced::node(TraceScope::builder().node(op, a.id(), b.id(), c.id()));
}

Traced input_ref(std::uint64_t index) {
    return Traced::node(TraceScope::builder().ref(Source::Input, index));
}

void inline_graph(const Graph& graph, const Traced* x, const std::function<Traced(std::uint64_t)>& u,
                  Traced t, Traced* out) {
    GraphBuilder& b = TraceScope::builder();
    const std::vector<GraphNode>& nodes = graph.nodes();
    std::vector<std::uint32_t> id(nodes.size());
    // One forward pass suffices because operands precede their users: if nodes 2 and 3 became 40
    // and 17, an Add of them is recorded on 40 and 17.
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const GraphNode& g = nodes[i];
        switch (g.op) {
            case OpCode::Const: id[i] = b.constant(g.value); break;
            case OpCode::Ref:
                switch (g.source) {
                    case Source::State: id[i] = x[g.index].id(); break;
                    case Source::Input: id[i] = u(g.index).id(); break;
                    case Source::Param: id[i] = b.ref(Source::Param, g.index); break;
                    case Source::Time: id[i] = t.id(); break;
                }
                break;
            default: {
                // A table index counts only within its own graph, so the table is registered with
                // the target builder.
                const std::uint64_t table = g.op == OpCode::Pw ? b.table(graph.tables()[g.index]) : 0;
                id[i] = b.node(g.op, id[g.in[0]], id[g.in[1]], id[g.in[2]], table);
                break;
            }
        }
    }
    // Written after the last read of x, so out may overlap it.
    for (std::size_t k = 0; k < graph.outputs().size(); ++k) out[k] = Traced::node(id[graph.outputs()[k]]);
}

}  // namespace velmo
