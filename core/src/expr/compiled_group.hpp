#pragma once
// One group of programs in its executable form: the merged graph, run either
// by the graph interpreter or by machine code generated from it. Both give
// the same bits; the interpreter is also the fallback wherever machine code
// cannot be had.

#include <cstddef>
#include <memory>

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
    CompiledGroup(Graph graph, Backend backend);

    // Writes outputs().size() results to out; scratch holds scratch_len() doubles.
    void run(const EvalArgs& args, double* out, double* scratch) const {
        if (entry_ != nullptr) {
            entry_(&args, out, scratch);
        } else {
            graph_.eval(args, out, scratch);
        }
    }

    bool native() const { return entry_ != nullptr; }
    const Graph& graph() const { return graph_; }
    std::size_t scratch_len() const { return graph_.nodes().size(); }

private:
    Graph graph_;
    std::unique_ptr<NativeCode> code_;
    NativeFn entry_ = nullptr;
};

}  // namespace velmo
