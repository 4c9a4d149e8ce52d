/*
 * Builds one graph out of many programs and interprets it. GraphBuilder replays each program's
 * postfix instructions on a stack of node ids; apply simplifies an operation, and intern returns
 * the existing id when an identical node is already there, so common subexpressions are computed
 * once, even across programs. A node is appended after its operands, which lets Graph::eval work
 * through the list in a single forward pass. Tables are shared in the same way, through table_of.
 */
#include "expr/graph.hpp"

#include <bit>
#include <cmath>
#include <unordered_map>
#include <utility>

namespace velmo {

double apply_operator(OpCode op, double a, double b, double c, const PiecewiseTable* table) {
    const double values[3] = {a, b, c};
    return dispatch(op, [&](auto o) -> double {
        using Op = decltype(o);
        if constexpr (Op::leaf) {
            return 0.0;  // leaves have no operands to apply to
        } else {
            // The operator fetches its operands through the callback. eval calls the same
            // compute_with on node results, so a folded constant matches what a run would have
            // computed.
            return Op::compute_with(table, [&](std::size_t k) { return values[k]; });
        }
    });
}

// v needs one double per node. Operand ids are smaller than the node's own id, so v[g.in[k]] is
// filled before it is read; reordering the nodes would break this.
void Graph::eval(const EvalArgs& args, double* out, double* v) const {
    const GraphNode* nodes = nodes_.data();
    const std::size_t n = nodes_.size();
    for (std::size_t i = 0; i < n; ++i) {
        const GraphNode& g = nodes[i];
        dispatch(g.op, [&](auto o) __attribute__((always_inline)) {
            using Op = decltype(o);
            if constexpr (Op::code == OpCode::Const) {
                v[i] = g.value;
            } else if constexpr (Op::code == OpCode::Ref) {
                switch (g.source) {
                    case Source::State: v[i] = args.x[g.index]; break;
                    case Source::Input: v[i] = args.u[g.index]; break;
                    case Source::Param: v[i] = args.p[g.index]; break;
                    case Source::Time: v[i] = args.t; break;
                }
            } else if constexpr (Op::leaf) {
                // Makes the build fail if a new leaf operator is added without a case here.
                static_assert(kUnhandled<Op::code>, "a leaf the graph cannot read");
            } else {
                const PiecewiseTable* pw = Op::table ? &tables_[g.index] : nullptr;
                v[i] = Op::compute_with(pw, [&](std::size_t k) { return v[g.in[k]]; });
            }
        });
    }
    // Outputs are node ids, and two of them may name the same node.
    for (std::size_t k = 0; k < outputs_.size(); ++k) out[k] = v[outputs_[k]];
}

namespace {

// The shift folds high bits back into the low ones, which the index uses to choose a slot.
std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
    h = (h ^ v) * 0xff51afd7ed558ccdULL;
    return h ^ (h >> 29);
}

std::uint64_t hash_node(const GraphNode& g) {
    std::uint64_t h = static_cast<std::uint64_t>(g.op) | (static_cast<std::uint64_t>(g.source) << 8);
    h = mix(h, g.in[0]);
    h = mix(h, (static_cast<std::uint64_t>(g.in[1]) << 32) | g.in[2]);
    return mix(h, g.index);  // the constant's bits for Const
}

// Constants are compared through index, hence by their bits: 0.0 and -0.0 stay two nodes, while
// NaNs with equal bits share one.
bool same_node(const GraphNode& a, const GraphNode& b) {
    return a.op == b.op && a.source == b.source && a.in[0] == b.in[0] && a.in[1] == b.in[1] &&
           a.in[2] == b.in[2] && a.index == b.index;
}

std::uint64_t hash_table(const PiecewiseTable& t) {
    std::uint64_t h = t.knots.size();
    for (double k : t.knots) h = mix(h, std::bit_cast<std::uint64_t>(k));
    for (const auto& c : t.coefs)
        for (double x : c) h = mix(h, std::bit_cast<std::uint64_t>(x));
    return h;
}

// Comparing with == would merge 0.0 with -0.0 and would not find a table again if it holds a NaN
// coefficient.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) return false;
    return true;
}

bool same_table(const PiecewiseTable& a, const PiecewiseTable& b) {
    if (!same_bits(a.knots, b.knots) || a.coefs.size() != b.coefs.size()) return false;
    for (std::size_t i = 0; i < a.coefs.size(); ++i)
        for (int j = 0; j < 3; ++j)
            if (std::bit_cast<std::uint64_t>(a.coefs[i][j]) !=
                std::bit_cast<std::uint64_t>(b.coefs[i][j]))
                return false;
    return true;
}

// Marks a free slot, so no node may have this id.
constexpr std::uint32_t kEmpty = 0xffffffffu;

}  // namespace

// Open addressing over node ids: the nodes themselves are the keys. Each slot
// keeps the upper half of the node's hash, so that a probe rarely has to look
// at a node that does not match.
struct GraphBuilder::Index {
    struct Slot {
        std::uint32_t id = kEmpty;
        std::uint32_t tag = 0;
    };
    // The size must remain a power of two, because size - 1 serves as the mask; grow doubles it.
    std::vector<Slot> slots = std::vector<Slot>(1024);
    std::size_t used = 0;
    // From a table's hash to its id. Different tables may share a hash, hence the multimap.
    std::unordered_multimap<std::uint64_t, std::uint32_t> tables;

    // Returns the slot that holds an equal node or, failing that, the free slot where it belongs.
    // The probe ends because intern keeps at least half of the slots free.
    Slot* find(const std::vector<GraphNode>& nodes, const GraphNode& g, std::uint64_t h) {
        const std::size_t mask = slots.size() - 1;
        const auto tag = static_cast<std::uint32_t>(h >> 32);
        for (std::size_t i = h & mask;; i = (i + 1) & mask) {
            Slot& s = slots[i];
            if (s.id == kEmpty || (s.tag == tag && same_node(nodes[s.id], g))) return &s;
        }
    }

    void grow(const std::vector<GraphNode>& nodes) {
        std::vector<Slot> old(slots.size() * 2);
        std::swap(old, slots);
        const std::size_t mask = slots.size() - 1;
        for (const Slot& s : old) {
            if (s.id == kEmpty) continue;
            // A slot stores just the upper half of the hash, and the position needs the lower
            // bits, so the hash is computed again from the node.
            const std::uint64_t h = hash_node(nodes[s.id]);
            std::size_t i = h & mask;
            while (slots[i].id != kEmpty) i = (i + 1) & mask;
            // Ids and tags carry over unchanged. No comparison is needed, as the old entries are
            // known to be distinct.
            slots[i] = s;
        }
    }
};

GraphBuilder::GraphBuilder(SlotLayout layout) : layout_(layout), index_(new Index) {}
GraphBuilder::~GraphBuilder() { delete index_; }

std::uint32_t GraphBuilder::intern(const GraphNode& node) {
    const std::uint64_t h = hash_node(node);
    // The slot pointer is valid until grow replaces the array, so the slot is filled before growth
    // is considered.
    Index::Slot* slot = index_->find(graph_.nodes_, node, h);
    if (slot->id != kEmpty) return slot->id;
    const auto id = static_cast<std::uint32_t>(graph_.nodes_.size());
    graph_.nodes_.push_back(node);
    *slot = Index::Slot{id, static_cast<std::uint32_t>(h >> 32)};
    // Grows once more than half the slots are used: with 1024 slots, the 513th node doubles them
    // to 2048.
    if (++index_->used * 2 > index_->slots.size()) index_->grow(graph_.nodes_);
    return id;
}

std::uint32_t GraphBuilder::table_of(const PiecewiseTable& table) {
    const std::uint64_t h = hash_table(table);
    auto [first, last] = index_->tables.equal_range(h);
    for (auto it = first; it != last; ++it) {
        // An equal hash is only a hint; the contents decide.
        if (same_table(graph_.tables_[it->second], table)) return it->second;
    }
    const auto id = static_cast<std::uint32_t>(graph_.tables_.size());
    graph_.tables_.push_back(table);
    index_->tables.emplace(h, id);
    return id;
}

// Tries the simplifications in order: fold constant operands, resolve a constant condition, turn a
// square into a multiplication. What is left is interned. The operands must already be nodes of
// this graph, and for Pw the table must be an id from table_of.
std::uint32_t GraphBuilder::apply(OpCode op, const std::uint32_t* in, std::uint64_t table) {
    const std::vector<GraphNode>& nodes = graph_.nodes_;
    const int k = arity(op);
    auto is_const = [&](int i) { return nodes[in[i]].op == OpCode::Const; };
    // Reads a node's value, which is meaningful for Const nodes; positions beyond the operator's
    // arity give 0.0.
    auto value = [&](int i) { return i < k ? nodes[in[i]].value : 0.0; };

    // Folding runs the operator's own arithmetic on the constants: the same
    // IEEE operations the program would run, once instead of every time.
    bool all_const = true;
    for (int i = 0; i < k; ++i) all_const = all_const && is_const(i);
    if (all_const) {
        GraphNode c;
        c.value = apply_operator(op, value(0), value(1), value(2),
                                 op == OpCode::Pw ? &graph_.tables_[table] : nullptr);
        return intern(c);
    }
    // A constant condition selects one operand, whose bits the result is.
    if (op == OpCode::Where && is_const(0)) return ops::where(value(0), 1.0, 0.0) != 0.0 ? in[1] : in[2];

    GraphNode g;
    g.op = op;
    // Other operators get index 0 whatever the caller passed, so that a stray table argument
    // cannot keep equal nodes apart.
    g.index = op == OpCode::Pw ? table : 0;
    // Operands beyond the arity keep their default for the same reason: they take part in the hash
    // and the comparison.
    for (int i = 0; i < k; ++i) g.in[i] = in[i];
    // The exponent 2 squares: the same multiplication as any other a * a.
    if (op == OpCode::Pow && is_const(1) && value(1) == 2.0) {
        g.op = OpCode::Mul;
        // Both operands now name the base, so pow(x, 2) becomes the same node as an explicit x *
        // x.
        g.in[1] = in[0];
    }
    return intern(g);
}

std::uint32_t GraphBuilder::constant(double value) {
    // Relies on a default GraphNode being a Const, as folding in apply does.
    GraphNode g;
    g.value = value;
    return intern(g);
}

std::uint32_t GraphBuilder::ref(Source source, std::uint64_t index) {
    GraphNode g;
    g.op = OpCode::Ref;
    g.source = source;
    // Time has one value per evaluation, so each reference to it becomes the same node.
    g.index = source == Source::Time ? 0 : index;
    return intern(g);
}

std::uint32_t GraphBuilder::node(OpCode op, std::uint32_t a, std::uint32_t b, std::uint32_t c,
                                 std::uint64_t table) {
    const std::uint32_t in[3] = {a, b, c};
    return apply(op, in, table);
}

// Outputs are appended in the order of the add calls, which is the order in which eval writes
// them.
void GraphBuilder::add(const Program& program) { graph_.outputs_.push_back(inline_program(program)); }

std::uint32_t GraphBuilder::inline_program(const Program& program, bool at_rest) {
    const std::vector<PiecewiseTable>& tables = program.tables();
    stack_.clear();
    // Slots are numbered states first, then inputs, parameters and time. With 3 states, 2 inputs
    // and 4 parameters, inputs start at 3, parameters at 5 and time at 9, so slot 6 is parameter
    // 1.
    const std::uint64_t inputs_at = layout_.n_states;
    const std::uint64_t params_at = inputs_at + layout_.n_inputs;
    const std::uint64_t time_at = params_at + layout_.n_params;
    for (const Instruction& ins : program.instructions()) {
        GraphNode g;
        switch (ins.op) {
            case OpCode::Const:
                g.value = ins.value;
                stack_.push_back(intern(g));
                break;
            case OpCode::Ref: {
                const std::uint64_t s = ins.index;
                g.op = OpCode::Ref;
                if (s < inputs_at) {
                    g.source = Source::State, g.index = s;
                } else if (s < params_at) {
                    g.source = Source::Input, g.index = s - inputs_at;
                } else if (s < time_at) {
                    g.source = Source::Param, g.index = s - params_at;
                } else {
                    g.source = Source::Time, g.index = 0;
                }
                // At rest, inputs and time become the constant 0, which lets apply fold the
                // operations that depend on them; states and parameters are still read.
                const bool reads_zero = at_rest && (g.source == Source::Input || g.source == Source::Time);
                stack_.push_back(reads_zero ? constant(0.0) : intern(g));
                break;
            }
            default: {
                const int k = arity(ins.op);
                std::uint32_t in[3] = {0, 0, 0};
                // The first operand lies deepest. With ids 7, 4, 9 on the stack and k = 2, in
                // becomes 4, 9 and the 7 remains for a later operator.
                for (int i = 0; i < k; ++i) in[i] = stack_[stack_.size() - k + i];
                stack_.resize(stack_.size() - k);
                // The instruction numbers tables within its own program; table_of translates that
                // to the graph's numbering, where equal tables of several programs share an id.
                const std::uint64_t table = ins.op == OpCode::Pw ? table_of(tables[ins.index]) : 0;
                stack_.push_back(apply(ins.op, in, table));
                break;
            }
        }
    }
    // The operators have consumed their operands, so the top is the program's result; the program
    // must not be empty.
    return stack_.back();
}

// Belongs after the last add, since the ids given out so far refer to the nodes that leave with
// the graph.
Graph GraphBuilder::finish() {
    Graph g = std::move(graph_);
    graph_ = Graph{};
    return g;
}

}  // namespace velmo
