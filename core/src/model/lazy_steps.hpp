#pragma once
// The whole steps' machine code, made on first use. Tracing and compiling
// every method's steps for every source of inputs would cost each load more
// than the model's own groups, for code that a run of one method with one
// source never calls.
//
// Several threads may ask for the same slot at once (runs of one model, or
// of its copies, which share this). No lock is held while a piece is made:
// each asker that finds the slot empty makes its own and offers it, the
// first offer wins and the others are dropped. The pieces are the same, so
// who wins does not matter, and a fork can never find a slot half made.

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

#include "expr/compiled_group.hpp"

namespace velmo {

class LazySteps {
public:
    explicit LazySteps(std::size_t slots = 0)
        : slots_(std::make_unique<std::atomic<const CompiledGroup*>[]>(slots)), count_(slots) {}
    ~LazySteps() {
        for (std::size_t i = 0; i < count_; ++i) delete slots_[i].load(std::memory_order_acquire);
    }
    LazySteps(const LazySteps&) = delete;
    LazySteps& operator=(const LazySteps&) = delete;

    std::size_t size() const { return count_; }

    // The piece of `slot` (< size()) if made, else null.
    const CompiledGroup* find(std::size_t slot) const {
        return slots_[slot].load(std::memory_order_acquire);
    }

    // The piece of `slot` (< size()), made by make() (returning a
    // CompiledGroup) if no one has made it yet.
    template <class Make>
    const CompiledGroup& get(std::size_t slot, Make&& make) const {
        std::atomic<const CompiledGroup*>& s = slots_[slot];
        const CompiledGroup* made = s.load(std::memory_order_acquire);
        if (made != nullptr) return *made;
        auto mine = std::make_unique<const CompiledGroup>(std::forward<Make>(make)());
        if (s.compare_exchange_strong(made, mine.get(), std::memory_order_acq_rel,
                                      std::memory_order_acquire)) {
            return *mine.release();
        }
        return *made;
    }

private:
    std::unique_ptr<std::atomic<const CompiledGroup*>[]> slots_;
    std::size_t count_;
};

}  // namespace velmo
