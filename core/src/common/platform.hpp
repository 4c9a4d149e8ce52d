#pragma once
// Everything the engine asks of the operating system, in one place: pages for
// generated code, huge-page advice, fork handlers and the processor count.
// Each operating system implements this in a file of its own
// (platform_posix.cpp, ...); nothing else includes a system header for these.

#include <cstddef>

namespace velmo::platform {

// The granularity of code page protection.
std::size_t page_size();

// Address space for generated code: `bytes` (a multiple of page_size())
// that can be neither read nor written yet. nullptr when the system refuses.
void* reserve_code_pages(std::size_t bytes);

// Pages of a reservation that hold no live code become writable (and not
// executable); false when the system refuses.
bool make_code_writable(void* pages, std::size_t bytes);

// Filled pages become executable and read-only, never writable and
// executable at once; false when the system refuses (the pages are then
// still writable and must not be run).
bool make_code_executable(void* pages, std::size_t bytes);

// Pages whose code is gone give their memory back. They stay unwritable, and
// are made writable again before they are reused.
void discard_code_pages(void* pages, std::size_t bytes);

// Gives a whole reservation back.
void release_code_pages(void* pages, std::size_t bytes);

// Asks for huge pages behind a large, huge-page-aligned block. Advice only:
// where there is no such thing nothing happens.
void advise_huge_pages(void* block, std::size_t bytes);

// Pages of a block kept for reuse whose contents no longer matter: the
// system may take them back when it runs short (they then read as zeros),
// and otherwise a write reuses them without a page fault. Advice only.
void advise_reclaimable(void* block, std::size_t bytes);

// Handlers run around fork(): `prepare` in the forking thread before it,
// `parent` and `child` after it on each side. Any may be null. Where the
// system has no fork they are never run. Registration is for the life of
// the process; false when the system refuses.
bool at_fork(void (*prepare)(), void (*parent)(), void (*child)());

// The number of processors this process may run on, at least 1.
unsigned processor_count();

}  // namespace velmo::platform
