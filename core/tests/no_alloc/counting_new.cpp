/*
 * Replaces the global allocation functions with malloc and free, counting the calls a thread makes
 * while its flag is on. A counter object notes the running total and raises the flag when built,
 * reports the growth since then, and lowers the flag when destroyed.
 */
#include "counting_new.hpp"

#include <cstdlib>
#include <new>

namespace {

thread_local bool g_counting = false;
thread_local std::size_t g_allocations = 0;

void* allocate(std::size_t n) {
    if (g_counting) ++g_allocations;
    // malloc(0) may return null, which would pass for a failed allocation, so a zero size asks for
    // one byte.
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return allocate(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept {
    return operator new(n, tag);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace velmo::testing {

CountAllocations::CountAllocations() : start_(g_allocations) { g_counting = true; }
CountAllocations::~CountAllocations() { g_counting = false; }
std::size_t CountAllocations::count() const { return g_allocations - start_; }

}  // namespace velmo::testing
