// The platform seam on Linux and other POSIX systems.

#ifndef _WIN32

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <thread>

#include "common/platform.hpp"

namespace velmo::platform {

std::size_t page_size() {
    static const auto size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

void* reserve_code_pages(std::size_t bytes) {
    // No access and no commitment until pages are filled: a reservation
    // costs address space only.
    void* p = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

bool make_code_writable(void* pages, std::size_t bytes) {
    return mprotect(pages, bytes, PROT_READ | PROT_WRITE) == 0;
}

bool make_code_executable(void* pages, std::size_t bytes) {
    // x86-64 keeps instruction fetch coherent with stores: no cache flush.
    return mprotect(pages, bytes, PROT_READ | PROT_EXEC) == 0;
}

void discard_code_pages(void* pages, std::size_t bytes) {
    // The protection is left as it is (read and execute), so that the freed
    // run keeps the flags of its neighbours and the kernel keeps them in one
    // mapping; turning it back to no access would split the mapping at every
    // hole, and the number of mappings is what the arenas exist to bound.
    // The pages read as zeros from now on and cost no memory.
    madvise(pages, bytes, MADV_DONTNEED);
}

void release_code_pages(void* pages, std::size_t bytes) { munmap(pages, bytes); }

void advise_huge_pages(void* block, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
    madvise(block, bytes, MADV_HUGEPAGE);
#else
    (void)block;
    (void)bytes;
#endif
}

bool at_fork(void (*prepare)(), void (*parent)(), void (*child)()) {
    return pthread_atfork(prepare, parent, child) == 0;
}

unsigned processor_count() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

}  // namespace velmo::platform

#endif
