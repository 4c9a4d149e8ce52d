/*
 * Serves blocks from a process-wide shelf when one of the requested size is held, and falls back
 * to the global operator new and operator delete otherwise.
 */
#include "common/recycled_blocks.hpp"

#include "common/block_shelf.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define VELMO_KEEPS_NO_BLOCKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define VELMO_KEEPS_NO_BLOCKS 1
#endif
#endif

namespace velmo::recycled_blocks {

namespace {

BlockShelf<8> shelf;

// take and give share this test, so both bypass the shelf for the same sizes. With the shelf
// enabled, 65536 bytes qualifies and 65535 does not.
bool kept_size(std::size_t bytes) {
#if defined(VELMO_KEEPS_NO_BLOCKS)
    (void)bytes;
    return false;
#else
    return bytes >= kMinBytes && bytes <= kMaxBytes;
#endif
}

}  // namespace

void* take(std::size_t bytes) {
    if (kept_size(bytes)) {
        // A block the shelf passes to the callback goes back through give, which shelves it again
        // or frees it.
        if (void* block = shelf.take(bytes, [](void* other, std::size_t got) { give(other, got); }))
            return block;
    }
    return ::operator new(bytes);
}

void give(void* block, std::size_t bytes) noexcept {
    if (block == nullptr) return;
    if (kept_size(bytes) && shelf.put(block, bytes, kMaxHeldBytes)) return;
    ::operator delete(block);
}

std::size_t held_bytes() noexcept { return shelf.held(); }

void release_all() noexcept {
    shelf.release_all([](void* block) { ::operator delete(block); });
}

bool keeps_blocks() noexcept { return kept_size(kMinBytes); }

}  // namespace velmo::recycled_blocks
