// Memory for large results (see numpy_api.hpp).
//
// A study that calls simulate_batch in a loop frees a result and allocates
// one of the same size at every call. Fresh pages cost a fault and the
// zeroing of 2 MiB each: an eighth of the CPU time of a 256-run Duffing rk4
// batch went to them. A few freed blocks are therefore kept and handed to the
// next request of exactly their size, their pages advised as reclaimable, so
// that the system takes them back when it needs them rather than the process
// hoarding them. The slots are lock-free, as those of common/recycled_blocks
// (a forked child inherits no held lock).

#include <array>
#include <atomic>
#include <cstring>
#include <new>

#include "common/platform.hpp"
#include "numpy_api.hpp"

namespace velmo::np {
namespace {

constexpr std::size_t kHugePage = std::size_t{1} << 21;
// Below this a block is left to the ordinary allocator: the saving in page
// faults does not pay for rounding up to whole huge pages.
constexpr std::size_t kHugeThreshold = 4 * kHugePage;
// A result's states and energies, of this batch and the one before (a caller
// that keeps the last result while it makes the next).
constexpr std::size_t kSlots = 4;
constexpr std::size_t kMaxHeldBytes = std::size_t{512} << 20;

std::array<std::atomic<void*>, kSlots> slots{};
// The size of each slot's last block, so that a request does not take (and
// put back) blocks of other sizes.
std::array<std::atomic<std::size_t>, kSlots> size_hints{};
std::atomic<std::size_t> held{0};

std::size_t rounded(std::size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

// A held block records its size in its first word, in the first huge page,
// which is never advised reclaimable; a block is read only once this thread
// has emptied its slot.
std::size_t size_of(const void* block) {
    std::size_t bytes;
    std::memcpy(&bytes, block, sizeof bytes);
    return bytes;
}

void* empty_slot(std::size_t i) {
    void* block = slots[i].exchange(nullptr, std::memory_order_acq_rel);
    if (block != nullptr) held.fetch_sub(size_of(block), std::memory_order_relaxed);
    return block;
}

void drop(void* block) noexcept { ::operator delete(block, std::align_val_t{kHugePage}); }

// A held block of exactly `bytes` (rounded), or null.
void* take(std::size_t bytes) {
    if (held.load(std::memory_order_relaxed) == 0) return nullptr;
    for (std::size_t i = 0; i < kSlots; ++i) {
        if (size_hints[i].load(std::memory_order_relaxed) != bytes) continue;
        void* block = empty_slot(i);
        if (block == nullptr) continue;
        if (size_of(block) == bytes) return block;
        // Replaced since the hint was written: back on the shelf.
        free_result_pages(block, size_of(block));
    }
    return nullptr;
}

}  // namespace

void* allocate_result_pages(std::size_t bytes) {
    if (bytes < kHugeThreshold) return ::operator new(bytes);
    const std::size_t size = rounded(bytes);
    if (void* block = take(size)) return block;
    void* p = ::operator new(size, std::align_val_t{kHugePage});
    // Advice only: where huge pages are unavailable nothing changes.
    velmo::platform::advise_huge_pages(p, size);
    return p;
}

void free_result_pages(void* p, std::size_t bytes) noexcept {
    if (p == nullptr) return;
    if (bytes < kHugeThreshold) {
        ::operator delete(p);
        return;
    }
    const std::size_t size = rounded(bytes);
    if (held.fetch_add(size, std::memory_order_relaxed) + size <= kMaxHeldBytes) {
        std::memcpy(p, &size, sizeof size);
        velmo::platform::advise_reclaimable(static_cast<char*>(p) + kHugePage, size - kHugePage);
        for (std::size_t i = 0; i < kSlots; ++i) {
            void* empty = nullptr;
            if (slots[i].compare_exchange_strong(empty, p, std::memory_order_acq_rel)) {
                size_hints[i].store(size, std::memory_order_relaxed);
                return;
            }
        }
    }
    held.fetch_sub(size, std::memory_order_relaxed);
    drop(p);
}

std::size_t held_result_bytes() noexcept { return held.load(std::memory_order_relaxed); }

void release_result_pages() noexcept {
    for (std::size_t i = 0; i < kSlots; ++i) {
        if (void* block = empty_slot(i)) drop(block);
    }
}

}  // namespace velmo::np
