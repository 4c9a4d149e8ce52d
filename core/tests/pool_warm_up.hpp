#pragma once
// Fork tests under AddressSanitizer need a pool whose workers have all started.

#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "solver/parallel_pool.hpp"

namespace velmo::testing {

// Returns once every worker of the pool has run at least one chunk, that is
// once each has finished starting up. AddressSanitizer's allocator (GCC 12)
// does not guard its locks across fork: a child forked while a worker is still
// allocating its thread state inherits that lock held and hangs as soon as its
// own new workers start. A process that forks with a half-started pool is
// fine without the sanitizer; the tests only make sure they fork after.
inline void wait_until_every_worker_ran(ParallelPool& pool) {
    std::mutex seen_mutex;
    std::set<std::thread::id> seen;
    auto note = [&](std::size_t) {
        {
            std::lock_guard<std::mutex> lock(seen_mutex);
            seen.insert(std::this_thread::get_id());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    for (int round = 0; round < 1000 && seen.size() < pool.worker_count(); ++round) {
        pool.for_each_chunk(4 * pool.worker_count() + 1, note);
    }
}

}  // namespace velmo::testing
