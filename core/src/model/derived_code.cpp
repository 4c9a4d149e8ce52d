#include "model/derived_code.hpp"

namespace velmo {

const CompiledGroup& DerivedCode::get(std::uint64_t key, const std::function<CompiledGroup()>& make) const {
    // Made under the lock: a second caller would only make the same code.
    const std::lock_guard<std::mutex> lock(state_->mutex);
    std::unique_ptr<CompiledGroup>& slot = state_->groups[key];
    if (!slot) slot = std::make_unique<CompiledGroup>(make());
    return *slot;
}

}  // namespace velmo
