// Memory for large results (see numpy_api.hpp).
//
// A study that calls simulate_batch in a loop frees a result and allocates
// one of the same size at every call. Fresh pages cost a fault and the
// zeroing of 2 MiB each: an eighth of the CPU time of a 256-run Duffing rk4
// batch went to them. A few freed blocks are therefore kept and handed to the
// next request of exactly their size, their pages advised as reclaimable, so
// that the system takes them back when it needs them rather than the process
// hoarding them. The shelf is common/block_shelf.hpp, as for the smaller
// blocks of common/recycled_blocks.

#include <new>

#include "common/block_shelf.hpp"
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

BlockShelf<kSlots> shelf;

std::size_t rounded(std::size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

void drop(void* block) noexcept { ::operator delete(block, std::align_val_t{kHugePage}); }

}  // namespace

void* allocate_result_pages(std::size_t bytes) {
    if (bytes < kHugeThreshold) return ::operator new(bytes);
    const std::size_t size = rounded(bytes);
    if (void* block = shelf.take(size, free_result_pages)) return block;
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
    // The block's size sits in its first huge page, which is never advised
    // reclaimable; the rest may be taken back by the system while held.
    auto advise = [size](void* block) {
        velmo::platform::advise_reclaimable(static_cast<char*>(block) + kHugePage, size - kHugePage);
    };
    if (!shelf.put(p, size, kMaxHeldBytes, advise)) drop(p);
}

std::size_t held_result_bytes() noexcept { return shelf.held(); }

void release_result_pages() noexcept { shelf.release_all(drop); }

}  // namespace velmo::np
