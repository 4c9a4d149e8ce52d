// The platform seam on 64-bit Windows.

#ifdef _WIN32

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <bit>
#include <cstdint>

#include "common/platform.hpp"

namespace velmo::platform {

std::size_t page_size() {
    static const std::size_t size = [] {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        return static_cast<std::size_t>(info.dwPageSize);
    }();
    return size;
}

void* reserve_code_pages(std::size_t bytes) {
    return VirtualAlloc(nullptr, bytes, MEM_RESERVE, PAGE_NOACCESS);
}

bool make_code_writable(void* pages, std::size_t bytes) {
    // Committing pages that are already committed only sets their protection.
    return VirtualAlloc(pages, bytes, MEM_COMMIT, PAGE_READWRITE) != nullptr;
}

bool make_code_executable(void* pages, std::size_t bytes) {
    DWORD old = 0;
    if (!VirtualProtect(pages, bytes, PAGE_EXECUTE_READ, &old)) return false;
    // Documented as required after writing code, whatever the processor.
    FlushInstructionCache(GetCurrentProcess(), pages, bytes);
    return true;
}

void discard_code_pages(void* pages, std::size_t bytes) {
    // Decommitted pages give their memory back without splitting anything
    // that matters: Windows has no limit on the number of such regions.
    VirtualFree(pages, bytes, MEM_DECOMMIT);
}

void release_code_pages(void* pages, std::size_t) { VirtualFree(pages, 0, MEM_RELEASE); }

// Large pages need a privilege that ordinary processes lack: no advice.
void advise_huge_pages(void*, std::size_t) {}

void advise_reclaimable(void*, std::size_t) {}

// There is no fork: the handlers are never needed.
bool at_fork(void (*)(), void (*)(), void (*)()) { return true; }

unsigned processor_count() {
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
        return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process)));
    }
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors == 0 ? 1 : static_cast<unsigned>(info.dwNumberOfProcessors);
}

}  // namespace velmo::platform

#endif
