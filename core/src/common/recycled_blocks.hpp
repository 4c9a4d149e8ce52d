#pragma once
// Memory for simulation results that is handed back to the next result of
// the same size instead of to the system.
//
// A program that calls simulate in a loop (a parameter sweep) frees a result
// and allocates one of the same size at every call. The C library returns
// such blocks to the system once they reach the top of its heap, and the next
// result then takes every page anew: on a virtual machine that costs more than
// a whole trajectory of a small model. Blocks between kMinBytes and kMaxBytes
// are therefore kept in a few slots, up to kMaxHeldBytes in all, and given to
// the next request of exactly their size. The slots are lock-free (a forked
// child inherits no held lock), and sanitizer builds keep nothing, so that a
// use after free is still caught there.

#include <cstddef>
#include <new>
#include <vector>

#include "common/unset_elements.hpp"

namespace velmo {

namespace recycled_blocks {

inline constexpr std::size_t kMinBytes = std::size_t{64} << 10;
inline constexpr std::size_t kMaxBytes = std::size_t{8} << 20;
inline constexpr std::size_t kMaxHeldBytes = std::size_t{32} << 20;

// A block of `bytes`, recycled when one of that size is held; never null.
void* take(std::size_t bytes);
// Gives back a block that take(bytes) returned.
void give(void* block, std::size_t bytes) noexcept;
// Bytes held now (for tests and diagnostics).
std::size_t held_bytes() noexcept;
// Frees every held block.
void release_all() noexcept;
// False in sanitizer builds, which keep nothing.
bool keeps_blocks() noexcept;

}  // namespace recycled_blocks

template <class T>
struct RecyclingAllocator : LeavesElementsUnset {
    using value_type = T;

    RecyclingAllocator() noexcept = default;
    template <class U>
    RecyclingAllocator(const RecyclingAllocator<U>&) noexcept {}  // NOLINT: rebinding

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(recycled_blocks::take(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { recycled_blocks::give(p, n * sizeof(T)); }

    template <class U>
    bool operator==(const RecyclingAllocator<U>&) const noexcept {
        return true;
    }
};

// The vectors of a simulation result: resize() leaves new elements unset.
using ResultVector = std::vector<double, RecyclingAllocator<double>>;

}  // namespace velmo
