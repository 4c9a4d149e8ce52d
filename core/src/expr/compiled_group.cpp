#include "expr/compiled_group.hpp"

#include <utility>

namespace velmo {

CompiledGroup::CompiledGroup(Graph graph, Backend backend) : graph_(std::move(graph)) {
    if (backend == Backend::Native) {
        code_ = NativeCode::compile(graph_);
        if (code_) entry_ = code_->entry();
    }
}

}  // namespace velmo
