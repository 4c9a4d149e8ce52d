#include "expr/compiled_group.hpp"

#include <utility>
#include <vector>

namespace velmo {

CompiledGroup::CompiledGroup(Graph graph, Backend backend) : graph_(std::move(graph)) {
    if (backend == Backend::Native) {
        CompiledGroup* self = this;
        compile_together(std::span<CompiledGroup* const>(&self, 1));
    }
}

void CompiledGroup::compile_together(std::span<CompiledGroup* const> groups) {
    std::vector<const Graph*> graphs;
    for (const CompiledGroup* g : groups) graphs.push_back(&g->graph_);
    std::shared_ptr<const NativeCode> code = NativeCode::compile(graphs);
    if (!code) return;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        groups[i]->code_ = code;
        groups[i]->entry_ = code->entry(i);
    }
}

}  // namespace velmo
