#pragma once
// A base for allocators of buffers that the engine fills completely before
// anyone reads them: elements made without a value (resize, the count
// constructor) stay unset instead of being zeroed, which would cost a pass
// over the memory and, for fresh memory, touch its pages from the wrong thread.

#include <new>
#include <utility>

namespace velmo {

struct LeavesElementsUnset {
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

}  // namespace velmo
