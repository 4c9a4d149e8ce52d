#pragma once
// A shelf of a few freed memory blocks, each handed to the next request of
// exactly its size: what recycled_blocks.cpp keeps of result vectors and
// what the extension keeps of large batch results.
//
// Lock-free, so that a forked child never inherits a held lock: a slot is a
// single pointer that one atomic exchange takes or fills, and a held block
// records its own size in its first word. A block is only read once this
// thread has emptied its slot: until then another thread may take it, hand
// it out and even free it. Beside each slot the size of its last block is
// kept as a hint, so that a request does not take (and put back) blocks of
// other sizes.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>

namespace velmo {

template <std::size_t Slots>
class BlockShelf {
public:
    // A held block of exactly `bytes`, or null. A block found replaced
    // since its slot's hint was written goes to put_back(block, its size).
    template <class PutBack>
    void* take(std::size_t bytes, PutBack&& put_back) {
        if (held_.load(std::memory_order_relaxed) == 0) return nullptr;
        for (std::size_t i = 0; i < Slots; ++i) {
            if (size_hints_[i].load(std::memory_order_relaxed) != bytes) continue;
            void* block = empty_slot(i);
            if (block == nullptr) continue;
            const std::size_t got = size_of(block);
            if (got == bytes) return block;
            put_back(block, got);
        }
        return nullptr;
    }

    // Shelves `block` of `bytes` (at least a word) unless the shelf would
    // then hold more than max_held bytes or has no empty slot; false: the
    // caller frees it. prepare(block) runs once its size is written and
    // before any other thread can take it.
    template <class Prepare>
    bool put(void* block, std::size_t bytes, std::size_t max_held, Prepare&& prepare) noexcept {
        if (held_.fetch_add(bytes, std::memory_order_relaxed) + bytes <= max_held) {
            std::memcpy(block, &bytes, sizeof bytes);
            prepare(block);
            for (std::size_t i = 0; i < Slots; ++i) {
                void* empty = nullptr;
                if (slots_[i].compare_exchange_strong(empty, block, std::memory_order_acq_rel)) {
                    size_hints_[i].store(bytes, std::memory_order_relaxed);
                    return true;
                }
            }
        }
        held_.fetch_sub(bytes, std::memory_order_relaxed);
        return false;
    }
    bool put(void* block, std::size_t bytes, std::size_t max_held) noexcept {
        return put(block, bytes, max_held, [](void*) {});
    }

    // Empties every slot into free_block(block).
    template <class Free>
    void release_all(Free&& free_block) noexcept {
        for (std::size_t i = 0; i < Slots; ++i) {
            if (void* block = empty_slot(i)) free_block(block);
        }
    }

    std::size_t held() const noexcept { return held_.load(std::memory_order_relaxed); }

private:
    static std::size_t size_of(const void* block) {
        std::size_t bytes;
        std::memcpy(&bytes, block, sizeof bytes);
        return bytes;
    }

    void* empty_slot(std::size_t i) {
        void* block = slots_[i].exchange(nullptr, std::memory_order_acq_rel);
        if (block != nullptr) held_.fetch_sub(size_of(block), std::memory_order_relaxed);
        return block;
    }

    std::array<std::atomic<void*>, Slots> slots_{};
    std::array<std::atomic<std::size_t>, Slots> size_hints_{};
    std::atomic<std::size_t> held_{0};
};

}  // namespace velmo
