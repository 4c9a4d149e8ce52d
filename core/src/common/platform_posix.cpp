// The platform seam on Linux and other POSIX systems.

#ifndef _WIN32

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "common/cpu_quota.hpp"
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

void advise_reclaimable(void* block, std::size_t bytes) {
#ifdef MADV_FREE
    madvise(block, bytes, MADV_FREE);
#else
    (void)block;
    (void)bytes;
#endif
}

bool at_fork(void (*prepare)(), void (*parent)(), void (*child)()) {
    return pthread_atfork(prepare, parent, child) == 0;
}

namespace {

#ifdef __linux__

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return text.str();
}

// The processors of this process's affinity mask. The mask may be wider
// than the default cpu_set_t on machines with more than 1024 processors:
// it is grown until the kernel accepts it.
std::optional<std::size_t> affinity_processors() {
    for (std::size_t n = 1024; n <= (std::size_t{1} << 20); n *= 2) {
        cpu_set_t* set = CPU_ALLOC(n);
        if (set == nullptr) return std::nullopt;
        const std::size_t bytes = CPU_ALLOC_SIZE(n);
        CPU_ZERO_S(bytes, set);
        const int rc = sched_getaffinity(0, bytes, set);
        const int count = rc == 0 ? CPU_COUNT_S(bytes, set) : 0;
        CPU_FREE(set);
        if (rc == 0) return count > 0 ? std::optional<std::size_t>(count) : std::nullopt;
        if (errno != EINVAL) return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::size_t> cgroup_quota() {
    const auto cgroups = read_file("/proc/self/cgroup");
    const auto mounts = read_file("/proc/self/mountinfo");
    if (!cgroups || !mounts) return std::nullopt;
    return cpu_quota::smallest_quota(*cgroups, *mounts, read_file);
}

#else

// Other POSIX systems have neither affinity masks nor cgroups of this kind.
std::optional<std::size_t> affinity_processors() { return std::nullopt; }
std::optional<std::size_t> cgroup_quota() { return std::nullopt; }

#endif

}  // namespace

// A process given 1 of 64 processors (taskset, a cluster scheduler's CPU
// set) or a container's quota must not start a thread per processor of the
// machine: the threads would only take turns on its share.
unsigned processor_count() {
    const unsigned machine = std::thread::hardware_concurrency();
    const std::size_t n = cpu_quota::usable_processors(machine == 0 ? 1 : machine,
                                                       affinity_processors(), cgroup_quota());
    return static_cast<unsigned>(std::min<std::size_t>(n, std::numeric_limits<unsigned>::max()));
}

}  // namespace velmo::platform

#endif
