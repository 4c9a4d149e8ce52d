#include "expr/native/code_arena.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "common/platform.hpp"

namespace velmo {

namespace code_arena_detail {

// One reservation. Its free runs of pages are kept by first page, so that
// neighbours can be merged when a run comes back.
struct Chunk {
    std::uint8_t* base = nullptr;
    std::size_t pages = 0;
    std::size_t live_pages = 0;
    std::map<std::size_t, std::size_t> free_runs;  // first page -> length

    // The first page of a free run of `n` pages, carved out; or `pages`.
    std::size_t take(std::size_t n) {
        for (auto it = free_runs.begin(); it != free_runs.end(); ++it) {
            if (it->second < n) continue;
            const std::size_t first = it->first;
            const std::size_t rest = it->second - n;
            free_runs.erase(it);
            if (rest > 0) free_runs.emplace(first + n, rest);
            live_pages += n;
            return first;
        }
        return pages;
    }

    void give_back(std::size_t first, std::size_t n) {
        live_pages -= n;
        auto next = free_runs.lower_bound(first);
        if (next != free_runs.end() && next->first == first + n) {
            n += next->second;
            next = free_runs.erase(next);
        }
        if (next != free_runs.begin()) {
            auto prev = std::prev(next);
            if (prev->first + prev->second == first) {
                prev->second += n;
                return;
            }
        }
        free_runs.emplace(first, n);
    }
};

}  // namespace code_arena_detail

namespace {

using code_arena_detail::Chunk;

// Address space is cheap and a chunk costs memory only for the pages in use:
// large chunks keep the mapping count low (a few hundred models' code per
// chunk for small models).
constexpr std::size_t kChunkBytes = std::size_t{2} << 20;

// A leaf lock: nothing else is locked and no system call is made while it is
// held, except to reserve a new chunk.
std::mutex g_mutex;
std::vector<Chunk*> g_chunks;
std::once_flag g_fork_handlers_once;

// A fork while another thread holds the lock would leave it locked for ever
// in the child; holding it across the fork makes the child's copy consistent.
void before_fork() { g_mutex.lock(); }
void after_fork() { g_mutex.unlock(); }

struct Run {
    Chunk* chunk = nullptr;
    std::size_t first = 0;
};

Run take_run(std::size_t n_pages) {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (Chunk* c : g_chunks) {
        const std::size_t first = c->take(n_pages);
        if (first != c->pages) return {c, first};
    }
    const std::size_t page = platform::page_size();
    const std::size_t chunk_pages = std::max(kChunkBytes / page, n_pages);
    void* base = platform::reserve_code_pages(chunk_pages * page);
    if (base == nullptr) return {};
    auto* c = new Chunk;
    c->base = static_cast<std::uint8_t*>(base);
    c->pages = chunk_pages;
    c->free_runs.emplace(0, chunk_pages);
    g_chunks.push_back(c);
    return {c, c->take(n_pages)};
}

// `n_pages` from `first` hold nothing live any more (and were discarded).
void give_back_run(Chunk* c, std::size_t first, std::size_t n_pages) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        try {
            c->give_back(first, n_pages);
        } catch (const std::bad_alloc&) {
            // No memory to note the run as free: it is lost to reuse until
            // the chunk goes, which beats ending the process.
        }
        if (c->live_pages != 0) return;
        std::erase(g_chunks, c);
    }
    platform::release_code_pages(c->base, c->pages * platform::page_size());
    delete c;
}

}  // namespace

CodeBlock CodeBlock::install(std::span<const std::uint8_t> code) {
    std::call_once(g_fork_handlers_once,
                   [] { platform::at_fork(&before_fork, &after_fork, &after_fork); });
    const std::size_t page = platform::page_size();
    const std::size_t n_pages = (std::max<std::size_t>(code.size(), 1) + page - 1) / page;
    const Run run = take_run(n_pages);
    if (run.chunk == nullptr) return {};
    std::uint8_t* start = run.chunk->base + run.first * page;
    const std::size_t bytes = n_pages * page;
    // The run is ours alone and no entry into it exists yet, so it is safe to
    // have it writable outside the lock.
    if (!platform::make_code_writable(start, bytes)) {
        give_back_run(run.chunk, run.first, n_pages);
        return {};
    }
    std::memcpy(start, code.data(), code.size());
    if (!platform::make_code_executable(start, bytes)) {
        platform::discard_code_pages(start, bytes);
        give_back_run(run.chunk, run.first, n_pages);
        return {};
    }
    CodeBlock block;
    block.chunk_ = run.chunk;
    block.start_ = start;
    block.bytes_ = bytes;
    return block;
}

CodeBlock::CodeBlock(CodeBlock&& other) noexcept
    : chunk_(std::exchange(other.chunk_, nullptr)),
      start_(std::exchange(other.start_, nullptr)),
      bytes_(std::exchange(other.bytes_, 0)) {}

CodeBlock& CodeBlock::operator=(CodeBlock&& other) noexcept {
    if (this != &other) {
        reset();
        chunk_ = std::exchange(other.chunk_, nullptr);
        start_ = std::exchange(other.start_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

void CodeBlock::reset() noexcept {
    if (start_ == nullptr) return;
    const std::size_t page = platform::page_size();
    // Discarded before the run is free again: once in the free list another
    // thread may take it and write to it.
    platform::discard_code_pages(start_, bytes_);
    const auto first = static_cast<std::size_t>(start_ - chunk_->base) / page;
    give_back_run(chunk_, first, bytes_ / page);
    chunk_ = nullptr;
    start_ = nullptr;
    bytes_ = 0;
}

}  // namespace velmo
