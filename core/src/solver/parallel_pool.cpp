#include "solver/parallel_pool.hpp"

#include <stdexcept>
#include <system_error>
#include <utility>

#include "common/platform.hpp"
#include "common/thread_exit.hpp"

namespace velmo {
namespace {

// Guards the pointer to the current pool. Lock order: this one first, then a
// pool's own mutex (only the fork handlers take both).
std::mutex g_registry_mutex;
ParallelPool* g_pool = nullptr;
// Head of the chain of pools abandoned in fork children (see the header).
ParallelPool* g_abandoned = nullptr;
std::once_flag g_fork_handlers_once;

}  // namespace

ParallelPool& ParallelPool::instance() {
    // Registered outside the registry lock: a concurrent fork may be running
    // the handlers of other libraries and must not find us holding it.
    std::call_once(g_fork_handlers_once, [] {
        if (!platform::at_fork(&ParallelPool::before_fork, &ParallelPool::after_fork_in_parent,
                               &ParallelPool::after_fork_in_child)) {
            throw std::system_error(std::make_error_code(std::errc::not_enough_memory),
                                    "fork handlers");
        }
    });

    std::lock_guard<std::mutex> lock(g_registry_mutex);
    if (g_pool == nullptr) {
        g_pool = new ParallelPool(platform::processor_count());
    }
    return *g_pool;
}

ParallelPool::ParallelPool(std::size_t n_workers) {
    workers_.reserve(n_workers);
    for (std::size_t i = 0; i < n_workers; ++i) {
        try {
            workers_.emplace_back([this] { worker_loop(); });
        } catch (const std::system_error&) {
            // The system refused another thread: make do with those we have.
            // With none at all, run() does the work on its callers' threads.
            break;
        }
    }
}

void ParallelPool::run(std::size_t n_chunks, void (*call)(void*, std::size_t), void* ctx,
                       Cancellation* watch) {
    if (n_chunks == 0) return;
    if (n_chunks == 1 || workers_.empty()) {
        std::exception_ptr failure;
        for (std::size_t c = 0; c < n_chunks; ++c) {
            try {
                call(ctx, c);
            } catch (const ThreadExit&) {
                throw;  // the caller's thread ends: no more chunks on it
            } catch (...) {
                if (!failure) failure = std::current_exception();
            }
        }
        if (failure) std::rethrow_exception(failure);
        return;
    }

    Job job;
    job.call = call;
    job.ctx = ctx;
    job.n_chunks = n_chunks;
    job.unfinished = n_chunks;

    std::unique_lock<std::mutex> lock(mutex_);
    if (queue_tail_ == nullptr) {
        queue_head_ = &job;
    } else {
        queue_tail_->next_job = &job;
    }
    queue_tail_ = &job;
    work_ready_.notify_all();
    const auto finished = [&job] { return job.unfinished == 0; };
    const bool watching = watch != nullptr && watch->watched_here();
    // The watcher runs without the pool's lock: it may take its time (or
    // start a batch of its own) while the workers go on.
    while (watching && !watch->requested()) {
        if (job.done.wait_for(lock, watch->period(), finished)) break;
        lock.unlock();
        watch_while_waiting(*watch, job);
        lock.lock();
    }
    job.done.wait(lock, finished);
    lock.unlock();

    if (job.failure) std::rethrow_exception(job.failure);
}

void ParallelPool::watch_while_waiting(Cancellation& watch, Job& job) {
    try {
        watch.watch();
    } catch (...) {
        // The watcher failed or ended this thread. The workers still use the
        // job, which lives in this frame, and what the chunks refer to in the
        // frames above: they are stopped and awaited before the unwind goes on.
        watch.request();
        std::unique_lock<std::mutex> lock(mutex_);
        job.done.wait(lock, [&job] { return job.unfinished == 0; });
        throw;
    }
    // A fork in the watcher (a signal handler may fork) returns here in the
    // child too, where this pool has no workers and a mutex the fork left
    // locked: waiting would never end.
    if (orphaned_) throw std::runtime_error(kForkedDuringBatch);
}

void ParallelPool::worker_loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        work_ready_.wait(lock, [this] { return queue_head_ != nullptr; });
        Job* job = queue_head_;
        const std::size_t chunk = job->next_chunk++;
        if (job->next_chunk == job->n_chunks) {
            // Every chunk of this job is handed out; later jobs go next.
            queue_head_ = job->next_job;
            if (queue_head_ == nullptr) queue_tail_ = nullptr;
        }
        lock.unlock();

        std::exception_ptr failure;
        try {
            job->call(job->ctx, chunk);
        } catch (...) {
            failure = std::current_exception();
        }

        lock.lock();
        if (failure && !job->failure) job->failure = std::move(failure);
        // The caller may destroy the job as soon as it sees zero, which it can
        // only do after this thread releases the mutex; the job is not touched
        // again after the notification.
        if (--job->unfinished == 0) job->done.notify_one();
    }
}

// Taking both locks before fork() guarantees that no other thread is half way
// through changing the registry or a pool's queue at the moment of the fork.
void ParallelPool::before_fork() {
    g_registry_mutex.lock();
    if (g_pool != nullptr) g_pool->mutex_.lock();
}

void ParallelPool::after_fork_in_parent() {
    if (g_pool != nullptr) g_pool->mutex_.unlock();
    g_registry_mutex.unlock();
}

// Only the forking thread exists in the child. The inherited pool's workers
// are gone, its mutex stays locked and jobs queued by other parent threads
// will never complete, so the child must not touch it again: it is abandoned
// as it is and the next batch in the child creates a new pool.
void ParallelPool::after_fork_in_child() {
    if (g_pool != nullptr) {
        g_pool->orphaned_ = true;
        g_pool->abandoned_ = g_abandoned;
        g_abandoned = g_pool;
        g_pool = nullptr;
    }
    g_registry_mutex.unlock();
}

}  // namespace velmo
