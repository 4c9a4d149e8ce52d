#pragma once
// Stopping running integrations from outside.
//
// A Cancellation is shared by every run of one call. Anyone may request the
// stop; the integrators look for it at their checkpoints (every output
// interval, every rk45 substep attempt, every Newton iteration, and in large
// systems between the columns of a difference Jacobian and of the
// factorisation). A checkpoint costs one decrement of a counter in the run's
// own workspace: only every so many checkpoints does a run read the shared
// flag and the clock. How many is set by the clock, so that looks come about
// every quarter to two milliseconds of work however much a checkpoint costs;
// when checkpoints suddenly cost more, the next look sets it right at once.
// So a run ends within a few milliseconds of the request, or one column of a
// large system, and a run that is never cancelled pays next to nothing.
//
// A Cancellation may also carry a watcher, a function that decides whether to
// request the stop (the Python module looks for pending signals there). Only
// the thread that created the Cancellation calls it, about once per period:
// from the checkpoints of the runs it integrates itself, and from the pool
// while it waits for a batch.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

namespace velmo {

class Cancellation {
public:
    // True asks for the stop. Called on the creating thread only. It may end
    // the thread (a watcher that takes an interpreter lock may be ended there
    // by the interpreter): the runs and the pool let such an unwind pass.
    using Watcher = bool (*)(void* context);

    // Never watched: only request() stops it.
    Cancellation() = default;
    // Watched by `watcher` on the creating thread, about every `period`.
    Cancellation(Watcher watcher, void* context, std::chrono::nanoseconds period);
    Cancellation(const Cancellation&) = delete;
    Cancellation& operator=(const Cancellation&) = delete;

    // From any thread. Setting it late only lets a little more work run.
    void request() noexcept { requested_.store(true, std::memory_order_relaxed); }
    bool requested() const noexcept { return requested_.load(std::memory_order_relaxed); }

    // True on the thread that calls the watcher.
    bool watched_here() const noexcept;
    std::chrono::nanoseconds period() const noexcept { return period_; }
    // On the watching thread: asks the watcher now, unless the stop is
    // already requested. True when the stop is requested.
    bool watch();
    // True when a period has passed since the watcher last looked.
    bool watch_due(std::chrono::steady_clock::time_point now) const noexcept {
        return now - last_watch_ >= period_;
    }

    // Progress of a single run on the watching thread: its checkpoints store
    // the grid interval they are at in `counter` before the watcher looks.
    // Null (the default): nowhere. Set before the run starts.
    void publish_intervals_to(std::atomic<std::uint64_t>* counter) noexcept {
        intervals_ = counter;
    }
    std::atomic<std::uint64_t>* interval_counter() const noexcept { return intervals_; }

private:
    std::atomic<bool> requested_{false};
    Watcher watcher_ = nullptr;
    void* context_ = nullptr;
    std::thread::id owner_;
    std::chrono::nanoseconds period_{0};
    std::chrono::steady_clock::time_point last_watch_;  // watching thread only
    std::atomic<std::uint64_t>* intervals_ = nullptr;
};

// What one run sees of a Cancellation; kept in the run's workspace and used
// by that run's thread only.
class Checkpoint {
public:
    // Never stops.
    Checkpoint() = default;
    // Stops when `cancel` (may be null) is requested; on the watching thread
    // it also lets the watcher look now and then.
    explicit Checkpoint(Cancellation* cancel);

    // True: end the run now (and at every later checkpoint).
    bool stop() {
        if (--countdown_ != 0) [[likely]]
            return false;
        return look();
    }
    // The same, at the start of grid interval k: a progress report then
    // knows how far the run is (one store, whether anyone reports or not).
    bool stop_before_interval(std::size_t k) noexcept {
        interval_ = k;
        return stop();
    }

private:
    static constexpr std::uint32_t kNever = UINT32_MAX;
    // Checkpoints before the first look: a short run looks not at all, so
    // that small calls pay nothing. (A run that starts after the request
    // stops at its first checkpoint.)
    static constexpr std::uint32_t kFirstLook = 16;

    // Every `stride_` checkpoints: the flag, the clock, maybe the watcher.
    bool look();

    Cancellation* cancel_ = nullptr;
    bool watching_ = false;
    std::uint32_t countdown_ = kNever;
    // Adapts so that looks stay about a millisecond of work apart, whatever
    // one checkpoint costs.
    std::uint32_t stride_ = kFirstLook;
    std::chrono::steady_clock::time_point last_look_;  // none before the first look
    std::size_t interval_ = 0;
    std::atomic<std::uint64_t>* intervals_ = nullptr;  // the watching thread's, or null
};

}  // namespace velmo
