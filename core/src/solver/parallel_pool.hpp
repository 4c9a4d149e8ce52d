#pragma once
// The process-wide pool of worker threads that runs batch simulations.
//
// It offers one operation: run a callable once for each chunk index of a range
// and block the caller until every chunk is done. Several threads may do so at
// the same time; their jobs share the workers first come, first served.
//
// fork(): a child process inherits the pool object but none of its threads.
// The pool therefore registers fork handlers that make the child forget the
// inherited pool (deliberately leaked, never touched again) so that the next
// use in the child starts a fresh one instead of waiting on workers that do
// not exist there. A caller that is itself forked while it waits (from a
// signal handler its watcher runs) gets std::runtime_error with the text
// kForkedDuringBatch in the child instead of its results: its chunks belong
// to workers that stayed in the parent.

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "solver/cancellation.hpp"

namespace velmo {

inline constexpr const char* kForkedDuringBatch =
    "the batch cannot finish in a process forked while it ran: its worker threads stayed "
    "in the parent process";

class ParallelPool {
public:
    // The pool of this process, created on first use with one worker per
    // processor this process may run on (platform::processor_count).
    static ParallelPool& instance();

    ParallelPool(const ParallelPool&) = delete;
    ParallelPool& operator=(const ParallelPool&) = delete;

    std::size_t worker_count() const { return workers_.size(); }

    // Calls fn(c) once for every c in [0, n_chunks), on the workers, and
    // returns when all calls have returned. A single chunk runs on the calling
    // thread. If a call throws, the other chunks still run and the first
    // exception is rethrown here afterwards. While it waits, the calling
    // thread lets the watcher of `watch` (may be null) look about once per
    // its period, if it is that watcher's thread.
    template <class F>
    void for_each_chunk(std::size_t n_chunks, F& fn, Cancellation* watch = nullptr) {
        static_assert(std::is_invocable_v<F&, std::size_t>);
        run(n_chunks, [](void* ctx, std::size_t c) { (*static_cast<F*>(ctx))(c); },
            static_cast<void*>(&fn), watch);
    }

private:
    // One caller's request; lives on the caller's stack until it is complete.
    struct Job {
        void (*call)(void*, std::size_t) = nullptr;
        void* ctx = nullptr;
        std::size_t n_chunks = 0;
        std::size_t next_chunk = 0;   // next chunk to hand out
        std::size_t unfinished = 0;   // chunks handed out or waiting, not yet returned
        std::exception_ptr failure;   // first exception thrown by a chunk
        Job* next_job = nullptr;      // queue link
        std::condition_variable done;
    };

    explicit ParallelPool(std::size_t n_workers);
    // Never destroyed: the pool lives as long as the process (or is abandoned
    // in a fork child).
    ~ParallelPool() = delete;

    void run(std::size_t n_chunks, void (*call)(void*, std::size_t), void* ctx,
             Cancellation* watch);
    void worker_loop();
    // One look of the caller's watcher while its job runs.
    void watch_while_waiting(Cancellation& watch, Job& job);

    static void before_fork();
    static void after_fork_in_parent();
    static void after_fork_in_child();

    std::mutex mutex_;
    std::condition_variable work_ready_;
    Job* queue_head_ = nullptr;  // jobs with chunks not yet handed out, oldest first
    Job* queue_tail_ = nullptr;
    std::vector<std::thread> workers_;
    // Set in a fork child only, where the pool is abandoned: its workers are
    // not in this process.
    bool orphaned_ = false;
    // Pools abandoned by earlier fork children stay reachable through here, so
    // that leak checkers do not report the deliberate leak.
    ParallelPool* abandoned_ = nullptr;
};

}  // namespace velmo
