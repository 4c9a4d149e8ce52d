#include "solver/cancellation.hpp"

namespace velmo {
namespace {

using Clock = std::chrono::steady_clock;

// Looks closer together than this double the stride, looks further apart
// halve it.
constexpr Clock::duration kDenseLooks = std::chrono::microseconds(250);
constexpr Clock::duration kSparseLooks = std::chrono::milliseconds(2);
constexpr std::uint32_t kMaxStride = std::uint32_t{1} << 20;

}  // namespace

Cancellation::Cancellation(Watcher watcher, void* context, std::chrono::nanoseconds period)
    : watcher_(watcher),
      context_(context),
      owner_(std::this_thread::get_id()),
      period_(period),
      last_watch_(Clock::now()) {}

bool Cancellation::watched_here() const noexcept {
    return watcher_ != nullptr && std::this_thread::get_id() == owner_;
}

bool Cancellation::watch() noexcept {
    if (requested()) return true;
    if (watcher_(context_)) request();
    last_watch_ = Clock::now();
    return requested();
}

Checkpoint::Checkpoint(Cancellation* cancel)
    : cancel_(cancel),
      watching_(cancel != nullptr && cancel->watched_here()),
      countdown_(cancel == nullptr ? kNever : cancel->requested() ? 1 : kFirstLook),
      intervals_(watching_ ? cancel->interval_counter() : nullptr) {}

bool Checkpoint::look() noexcept {
    if (cancel_ == nullptr) {
        countdown_ = kNever;
        return false;
    }
    countdown_ = 1;  // once stopped, every later checkpoint says so too
    if (cancel_->requested()) return true;

    Clock::time_point now = Clock::now();
    if (last_look_ != Clock::time_point{}) {
        const Clock::duration gap = now - last_look_;
        if (gap < kDenseLooks) {
            if (stride_ < kMaxStride) stride_ *= 2;
        } else if (gap > kSparseLooks && stride_ > 1) {
            stride_ /= 2;
        }
    }
    if (intervals_ != nullptr) intervals_->store(interval_, std::memory_order_relaxed);
    if (watching_ && cancel_->watch_due(now)) {
        if (cancel_->watch()) return true;
        now = Clock::now();  // the watcher's own time is no work between looks
    }
    last_look_ = now;
    countdown_ = stride_;
    return false;
}

}  // namespace velmo
