#pragma once
// One group of programs in its executable form: the merged graph, run either
// by the graph interpreter or by machine code generated from it. Both give
// the same bits; the interpreter is also the fallback wherever machine code
// cannot be had.

#include <atomic>
#include <cstddef>
#include <memory>
#include <span>
#include <utility>

#include "expr/graph.hpp"
#include "expr/native/native_code.hpp"

namespace velmo {

enum class Backend : std::uint8_t {
    Native,       // machine code where possible, the interpreter otherwise
    Interpreter,  // the interpreter only
};

class CompiledGroup {
public:
    CompiledGroup() = default;
    // One group on its own.
    CompiledGroup(Graph graph, Backend backend);
    // Groups that will share their machine code; compile them with compile_together.
    explicit CompiledGroup(Graph graph) : graph_(std::move(graph)) {}

    // The machine code reads the graph's tables by address: a copy would run
    // on the original's tables. A move keeps them where they are. Moving is
    // for building models, never while another thread runs the group.
    CompiledGroup(CompiledGroup&& other) noexcept;
    CompiledGroup& operator=(CompiledGroup&& other) noexcept;
    ~CompiledGroup();
    CompiledGroup(const CompiledGroup&) = delete;
    CompiledGroup& operator=(const CompiledGroup&) = delete;

    // Machine code for every group in one mapping; groups without it keep
    // the interpreter.
    static void compile_together(std::span<CompiledGroup* const> groups);

    // Writes outputs().size() results to out; scratch holds scratch_len() doubles.
    void run(const EvalArgs& args, double* out, double* scratch) const {
        if (entry_ != nullptr) {
            entry_(args.x, args.u, args.p, args.t, out, scratch);
        } else {
            graph_.eval(args, out, scratch);
        }
    }

    bool native() const { return entry_ != nullptr; }
    const Graph& graph() const { return graph_; }
    std::size_t scratch_len() const { return graph_.nodes().size(); }

    // ---- W runs at once (W = 2 or 4; see Graph::eval_lanes)

    // The lane width that pays on this processor: 4 where it runs AVX2, 2
    // otherwise (SSE2 is part of x86-64; elsewhere the interpreter's lanes).
    static int lane_width();
    // Lane code of width W for every group in one mapping, for the groups
    // that have machine code (a group left to the interpreter keeps it for
    // lanes too). Lazy: the first batch that runs lanes asks for it, so that
    // loading a model pays nothing. Thread-safe without a lock (so that a
    // process forked meanwhile never inherits one held): threads that ask at
    // once may each compile, and the first code offered for a group is kept.
    // Later calls return at once; until a group's code is there it runs the
    // interpreter. Const: it changes how, not what, a group computes
    // (models share their code, which is immutable otherwise).
    static void compile_lanes_together(std::span<const CompiledGroup* const> groups, int width);

    // Writes W values per output to out; scratch holds lane_scratch_len(W)
    // doubles. Machine code when the group has lane code of width W, else the
    // interpreter; the same bits either way.
    template <int W>
    void run_lanes(const LaneArgs<W>& args, double* out, double* scratch) const {
        const LaneCode* c = lanes_[lane_index(W)].load(std::memory_order_acquire);
        if (c != nullptr && c->entry != nullptr) {
            c->entry(args.x, args.u, args.p, args.t, out, scratch);
        } else {
            graph_.eval_lanes<W>(args, out, scratch);
        }
    }
    bool lane_native(int width) const {
        const LaneCode* c = lanes_[lane_index(width)].load(std::memory_order_acquire);
        return c != nullptr && c->entry != nullptr;
    }
    std::size_t lane_scratch_len(int width) const {
        return graph_.nodes().size() * static_cast<std::size_t>(width);
    }

    // For tests: lane_width() answers `width` (0: the processor's again), and
    // compile_lanes_together makes machine code only if `machine_code`.
    static void choose_lanes_for_testing(int width, bool machine_code);

private:
    static constexpr int lane_index(int width) { return width == 4 ? 1 : 0; }

    // The lane code of one width once asked for: its entry is null where
    // none could be had (the group then runs the lane interpreter).
    struct LaneCode {
        std::shared_ptr<const NativeCode> code;
        LaneFn entry = nullptr;
    };
    // Keeps `lane` unless another thread's offer came first.
    void offer_lanes(int index, LaneCode lane) const;

    Graph graph_;
    std::shared_ptr<const NativeCode> code_;
    NativeFn entry_ = nullptr;
    // Per width (2, 4): null until asked for, then set once and owned here.
    mutable std::atomic<const LaneCode*> lanes_[2] = {nullptr, nullptr};
};

}  // namespace velmo
