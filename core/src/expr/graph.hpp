#pragma once
// Every program of one group (all derivatives, all Jacobian entries, ...)
// merged into one graph of distinct values. Documents write every expression
// out in full, so the same subexpression appears many times across a group;
// the same operation on the same inputs gives the same bits, so the graph
// keeps each distinct value once and a group evaluation computes it once.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "expr/operators.hpp"
#include "expr/program.hpp"

namespace velmo {

// Where a group reads its values: states, inputs, parameters and time each
// from its own place, so that callers need not gather them into one table.
struct EvalArgs {
    const double* x = nullptr;
    const double* u = nullptr;
    const double* p = nullptr;
    double t = 0.0;
};

// The same for W runs side by side, each array slot-major and lane-minor
// (slot k of lane l at [k * W + l]); t holds each lane's own time.
template <int W>
struct LaneArgs {
    const double* x = nullptr;
    const double* u = nullptr;
    const double* p = nullptr;
    const double* t = nullptr;
};

// How the slots of a value table map onto EvalArgs: states, inputs,
// parameters, then time.
struct SlotLayout {
    std::uint64_t n_states = 0;
    std::uint64_t n_inputs = 0;
    std::uint64_t n_params = 0;
};

enum class Source : std::uint8_t { State, Input, Param, Time };

struct GraphNode {
    OpCode op = OpCode::Const;
    Source source = Source::State;  // Ref
    std::uint32_t in[3] = {0, 0, 0};  // operand nodes, in document order
    union {
        double value;         // Const
        std::uint64_t index;  // Ref: index within its source; Pw: table
    };
    GraphNode() : value(0.0) {}
};

class Graph {
public:
    const std::vector<GraphNode>& nodes() const { return nodes_; }
    // outputs()[k] is the node whose value is result k.
    const std::vector<std::uint32_t>& outputs() const { return outputs_; }
    const std::vector<PiecewiseTable>& tables() const { return tables_; }

    // The interpreter: every node in order into scratch (nodes().size()
    // values), then each result into out.
    void eval(const EvalArgs& args, double* out, double* scratch) const;
    // The same for W = 2 or 4 lanes: out and scratch hold W values per
    // result and per node, lane-minor like the arguments. Each lane is the
    // bits eval gives on that lane's values.
    template <int W>
    void eval_lanes(const LaneArgs<W>& args, double* out, double* scratch) const;

private:
    // The interpreter once, for a value V of double or of lanes.
    template <class V, class Args>
    void eval_values(const Args& args, double* out, double* scratch) const;

    friend class GraphBuilder;
    std::vector<GraphNode> nodes_;
    std::vector<std::uint32_t> outputs_;
    std::vector<PiecewiseTable> tables_;
};

// Builds a Graph from programs, one result per program in the order added.
class GraphBuilder {
public:
    explicit GraphBuilder(SlotLayout layout);
    ~GraphBuilder();
    GraphBuilder(const GraphBuilder&) = delete;
    GraphBuilder& operator=(const GraphBuilder&) = delete;

    // The program's slots must lie in the layout (the loader's slot check).
    void add(const Program& program);
    // The program's nodes without making it a result: its value's node id.
    // At rest, its inputs and time read as the constant +0.0, which is what
    // the energy sees (Model::energy), so that it can share a graph with
    // programs that see the real ones.
    std::uint32_t inline_program(const Program& program, bool at_rest = false);
    Graph finish();

    // Node by node, for graphs that are not one program per result (a whole
    // step made of several evaluations). Each returns the node's id; the same
    // node asked for twice is one node, and constant operands fold as in add.
    std::uint32_t constant(double value);
    std::uint32_t ref(Source source, std::uint64_t index);
    // table: for Pw, an id from table().
    std::uint32_t node(OpCode op, std::uint32_t a, std::uint32_t b = 0, std::uint32_t c = 0,
                       std::uint64_t table = 0);
    std::uint32_t table(const PiecewiseTable& table) { return table_of(table); }
    // Makes the node the next result.
    void output(std::uint32_t id) { graph_.outputs_.push_back(id); }

private:
    struct Index;
    std::uint32_t intern(const GraphNode& node);
    std::uint32_t apply(OpCode op, const std::uint32_t* in, std::uint64_t table);
    std::uint32_t table_of(const PiecewiseTable& table);

    SlotLayout layout_;
    Graph graph_;
    Index* index_;
    std::vector<std::uint32_t> stack_;
};

// The value of one node from its operands' values (and its table for Pw).
double apply_operator(OpCode op, double a, double b, double c, const PiecewiseTable* table);

}  // namespace velmo
