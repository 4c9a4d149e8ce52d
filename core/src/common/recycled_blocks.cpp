#include "common/recycled_blocks.hpp"

#include <array>
#include <atomic>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define VELMO_KEEPS_NO_BLOCKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define VELMO_KEEPS_NO_BLOCKS 1
#endif
#endif

namespace velmo::recycled_blocks {

namespace {

// A held block records its own size in its first word, so that a slot is a
// single pointer that one atomic exchange can take or fill. A block is only
// read once its slot has been emptied by this thread: until then another
// thread may take it, hand it out and even free it. Beside each slot, the
// size of its last block is kept as a hint, so that a request does not take
// (and put back) blocks of other sizes.
constexpr std::size_t kSlots = 8;
std::array<std::atomic<void*>, kSlots> slots{};
std::array<std::atomic<std::size_t>, kSlots> size_hints{};
std::atomic<std::size_t> held{0};

bool kept_size(std::size_t bytes) {
#if defined(VELMO_KEEPS_NO_BLOCKS)
    (void)bytes;
    return false;
#else
    return bytes >= kMinBytes && bytes <= kMaxBytes;
#endif
}

std::size_t size_of(const void* block) {
    std::size_t bytes;
    std::memcpy(&bytes, block, sizeof bytes);
    return bytes;
}

// Takes the block of slot i if it is there; null otherwise.
void* empty_slot(std::size_t i) {
    void* block = slots[i].load(std::memory_order_acquire);
    if (block == nullptr) return nullptr;
    if (!slots[i].compare_exchange_strong(block, nullptr, std::memory_order_acq_rel)) return nullptr;
    held.fetch_sub(size_of(block), std::memory_order_relaxed);
    return block;
}

}  // namespace

void* take(std::size_t bytes) {
    if (kept_size(bytes) && held.load(std::memory_order_relaxed) > 0) {
        for (std::size_t i = 0; i < kSlots; ++i) {
            if (size_hints[i].load(std::memory_order_relaxed) != bytes) continue;
            void* block = empty_slot(i);
            if (block == nullptr) continue;
            const std::size_t got = size_of(block);
            if (got == bytes) return block;
            give(block, got);  // replaced since the hint was written
        }
    }
    return ::operator new(bytes);
}

void give(void* block, std::size_t bytes) noexcept {
    if (block == nullptr) return;
    if (kept_size(bytes)) {
        if (held.fetch_add(bytes, std::memory_order_relaxed) + bytes <= kMaxHeldBytes) {
            std::memcpy(block, &bytes, sizeof bytes);
            for (std::size_t i = 0; i < kSlots; ++i) {
                void* empty = nullptr;
                if (slots[i].compare_exchange_strong(empty, block, std::memory_order_acq_rel)) {
                    size_hints[i].store(bytes, std::memory_order_relaxed);
                    return;
                }
            }
        }
        held.fetch_sub(bytes, std::memory_order_relaxed);
    }
    ::operator delete(block);
}

std::size_t held_bytes() noexcept { return held.load(std::memory_order_relaxed); }

void release_all() noexcept {
    for (std::size_t i = 0; i < kSlots; ++i) {
        if (void* block = empty_slot(i)) ::operator delete(block);
    }
}

bool keeps_blocks() noexcept { return kept_size(kMinBytes); }

}  // namespace velmo::recycled_blocks
