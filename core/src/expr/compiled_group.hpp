#pragma once
// One group of programs in its executable form: the merged graph, run either
// by the graph interpreter or by machine code generated from it. Both give
// the same bits; the interpreter is also the fallback wherever machine code
// cannot be had.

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
    // on the original's tables. A move keeps them where they are.
    CompiledGroup(CompiledGroup&&) noexcept = default;
    CompiledGroup& operator=(CompiledGroup&&) noexcept = default;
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

private:
    Graph graph_;
    std::shared_ptr<const NativeCode> code_;
    NativeFn entry_ = nullptr;
};

}  // namespace velmo
