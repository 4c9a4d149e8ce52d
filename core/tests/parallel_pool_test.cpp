// The process-wide worker pool: coverage of the range, concurrency between
// callers, exceptions, and survival across fork().

#ifndef _WIN32  // fork() is POSIX only
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/platform.hpp"
#ifndef _WIN32
#include "fork_wait.hpp"
#endif
#include "pool_warm_up.hpp"
#include "solver/parallel_pool.hpp"

namespace velmo {
namespace {

TEST(ParallelPool, IsOneInstanceWithAtLeastOneWorker) {
    ParallelPool& a = ParallelPool::instance();
    ParallelPool& b = ParallelPool::instance();
    EXPECT_EQ(&a, &b);
    EXPECT_EQ(a.worker_count(), platform::processor_count());
}

class ParallelPoolCoverage : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ParallelPoolCoverage, RunsEveryChunkExactlyOnce) {
    const std::size_t n = GetParam();
    std::vector<std::atomic<int>> hits(n);
    auto fn = [&](std::size_t c) { hits.at(c).fetch_add(1); };
    ParallelPool::instance().for_each_chunk(n, fn);
    for (std::size_t c = 0; c < n; ++c) EXPECT_EQ(hits[c].load(), 1) << "chunk " << c;
}

INSTANTIATE_TEST_SUITE_P(Sizes, ParallelPoolCoverage, ::testing::Values(0, 1, 2, 3, 17, 1000));

TEST(ParallelPool, SeveralChunksRunOnWorkersNotOnTheCaller) {
    ParallelPool& pool = ParallelPool::instance();
    std::mutex m;
    std::set<std::thread::id> ids;
    auto fn = [&](std::size_t) {
        std::lock_guard<std::mutex> lock(m);
        ids.insert(std::this_thread::get_id());
    };
    pool.for_each_chunk(64, fn);
    EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u);
    EXPECT_GE(ids.size(), 1u);
    EXPECT_LE(ids.size(), pool.worker_count());
}

TEST(ParallelPool, ASingleChunkRunsOnTheCaller) {
    std::thread::id seen;
    auto fn = [&](std::size_t) { seen = std::this_thread::get_id(); };
    ParallelPool::instance().for_each_chunk(1, fn);
    EXPECT_EQ(seen, std::this_thread::get_id());
}

TEST(ParallelPool, BlocksUntilEveryChunkHasReturned) {
    // Every other chunk is slow, so a caller that returned as soon as the last
    // chunk was handed out would see an incomplete count.
    std::atomic<int> done{0};
    auto fn = [&](std::size_t c) {
        if (c % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        done.fetch_add(1);
    };
    for (int round = 0; round < 50; ++round) {
        done = 0;
        ParallelPool::instance().for_each_chunk(9, fn);
        ASSERT_EQ(done.load(), 9) << "round " << round;
    }
}

TEST(ParallelPool, ConcurrentCallersEachGetTheirOwnChunks) {
    constexpr int kCallers = 6;
    constexpr std::size_t kChunks = 40;
    std::vector<std::vector<int>> hits(kCallers, std::vector<int>(kChunks, 0));
    std::vector<std::thread> callers;
    for (int k = 0; k < kCallers; ++k) {
        callers.emplace_back([&, k] {
            for (int round = 0; round < 20; ++round) {
                // Each chunk index is touched by exactly one worker per round.
                auto fn = [&](std::size_t c) { hits[k][c] += 1; };
                ParallelPool::instance().for_each_chunk(kChunks, fn);
            }
        });
    }
    for (auto& th : callers) th.join();
    for (int k = 0; k < kCallers; ++k) {
        for (std::size_t c = 0; c < kChunks; ++c) EXPECT_EQ(hits[k][c], 20);
    }
}

TEST(ParallelPool, AThrowingChunkReachesTheCallerAfterAllOthersRan) {
    std::atomic<int> ran{0};
    auto fn = [&](std::size_t c) {
        ran.fetch_add(1);
        if (c == 3) throw std::runtime_error("chunk 3 failed");
    };
    try {
        ParallelPool::instance().for_each_chunk(10, fn);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "chunk 3 failed");
    }
    EXPECT_EQ(ran.load(), 10);

    // The pool is still usable afterwards.
    std::atomic<int> later{0};
    auto count = [&](std::size_t) { later.fetch_add(1); };
    ParallelPool::instance().for_each_chunk(10, count);
    EXPECT_EQ(later.load(), 10);
}

#ifndef _WIN32
TEST(ParallelPool, KeepsWorkingInAForkedChild) {
    std::atomic<int> hits{0};
    auto fn = [&](std::size_t) { hits.fetch_add(1); };
    ParallelPool::instance().for_each_chunk(16, fn);
    ASSERT_EQ(hits.load(), 16);
    velmo::testing::wait_until_every_worker_ran(ParallelPool::instance());

    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Only async-signal-safe ends from here: no gtest in the child.
        std::atomic<int> child_hits{0};
        auto child_fn = [&](std::size_t) { child_hits.fetch_add(1); };
        ParallelPool& pool = ParallelPool::instance();
        pool.for_each_chunk(16, child_fn);
        pool.for_each_chunk(16, child_fn);
        _exit(child_hits.load() == 32 ? 0 : 3);
    }
    EXPECT_EQ(velmo::testing::wait_for_child(pid), 0) << "-1 means the child hung";

    // The parent's pool is unaffected.
    hits = 0;
    ParallelPool::instance().for_each_chunk(16, fn);
    EXPECT_EQ(hits.load(), 16);
}

TEST(ParallelPool, ForkWhileOtherThreadsUseThePool) {
    // Other threads keep the pool busy while this one forks; whatever state
    // the queue is in at that moment, the child must get a working pool.
    std::atomic<bool> stop{false};
    std::atomic<int> batches{0};
    std::vector<std::thread> busy;
    for (int k = 0; k < 2; ++k) {
        busy.emplace_back([&] {
            std::atomic<int> sink{0};
            auto fn = [&](std::size_t) { sink.fetch_add(1); };
            while (!stop.load()) {
                ParallelPool::instance().for_each_chunk(8, fn);
                batches.fetch_add(1);
            }
        });
    }
    // Fork only once the busy threads are in their steady state. AddressSanitizer's
    // allocator (GCC 12) does not guard its region locks across fork: a child
    // forked while another thread refills a fresh size class inherits that lock
    // held and hangs in its first allocation. Warm caches make refills rare; the
    // forks still land in the middle of the pool's traffic.
    while (batches.load() < 500) std::this_thread::yield();
    for (int round = 0; round < 5; ++round) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::atomic<int> child_hits{0};
            auto child_fn = [&](std::size_t) { child_hits.fetch_add(1); };
            ParallelPool::instance().for_each_chunk(12, child_fn);
            _exit(child_hits.load() == 12 ? 0 : 3);
        }
        const int status = velmo::testing::wait_for_child(pid);
        EXPECT_EQ(status, 0) << "round " << round << " (-1 means the child hung)";
        if (status != 0) break;
    }
    stop = true;
    for (auto& th : busy) th.join();
}

// A watcher that forks, as a signal handler may: in the child the caller
// returns into its wait for workers that are not there. Its call must end
// with the documented error, and the child's pool must work afterwards.
struct ForkingWatcher {
    pid_t child = -1;
    bool forked = false;
    std::atomic<bool> release{false};  // set in the parent once it forked
    static bool call(void* self) {
        auto& w = *static_cast<ForkingWatcher*>(self);
        if (!w.forked) {
            w.forked = true;
            w.child = fork();
            if (w.child != 0) w.release.store(true);
        }
        return false;
    }
};

TEST(ParallelPool, CallerForkedWhileItWaitsFailsInTheChild) {
    if (ParallelPool::instance().worker_count() < 2) GTEST_SKIP() << "needs two workers";
    velmo::testing::wait_until_every_worker_ran(ParallelPool::instance());
    ForkingWatcher w;
    Cancellation watch(&ForkingWatcher::call, &w, std::chrono::milliseconds(1));
    // The chunks wait until the parent has forked, so that the caller is
    // still waiting when its watcher runs.
    auto slow = [&](std::size_t) {
        while (!w.release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    bool failed = false;
    try {
        ParallelPool::instance().for_each_chunk(8, slow, &watch);
    } catch (const std::runtime_error& e) {
        failed = std::string(e.what()) == kForkedDuringBatch;
    }
    if (w.child == 0) {
        std::atomic<int> hits{0};
        auto count = [&](std::size_t) { hits.fetch_add(1); };
        ParallelPool::instance().for_each_chunk(16, count);
        _exit(failed && hits.load() == 16 ? 0 : 3);
    }
    ASSERT_GT(w.child, 0);
    EXPECT_FALSE(failed);
    EXPECT_EQ(velmo::testing::wait_for_child(w.child), 0) << "-1 means the child hung";
}
#endif

}  // namespace
}  // namespace velmo
