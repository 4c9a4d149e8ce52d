#include "solver/cancellation.hpp"

namespace velmo {
namespace {

using Clock = std::chrono::steady_clock;

// Looks closer together than kDenseLooks double the stride. Looks further
// apart than kSparseLooks scale it at once to what would have kept them
// kAimedGap apart: checkpoints can turn costly from one moment to the next
// (the Jacobian of a large system after cheap iterations), and halving the
// stride per look would wait through as many slow strides again.
constexpr Clock::duration kDenseLooks = std::chrono::microseconds(250);
constexpr Clock::duration kSparseLooks = std::chrono::milliseconds(2);
constexpr Clock::duration kAimedGap = std::chrono::milliseconds(1);
constexpr std::uint32_t kMaxStride = std::uint32_t{1} << 20;

std::uint32_t adapted_stride(std::uint32_t stride, Clock::duration gap) {
    if (gap < kDenseLooks) return stride < kMaxStride ? stride * 2 : stride;
    if (gap <= kSparseLooks) return stride;
    const std::int64_t scaled = static_cast<std::int64_t>(stride) * kAimedGap.count() / gap.count();
    return scaled < 1 ? 1 : static_cast<std::uint32_t>(scaled);
}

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

bool Cancellation::watch() {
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

bool Checkpoint::look() {
    if (cancel_ == nullptr) {
        countdown_ = kNever;
        return false;
    }
    countdown_ = 1;  // once stopped, every later checkpoint says so too
    if (cancel_->requested()) return true;

    Clock::time_point now = Clock::now();
    if (last_look_ != Clock::time_point{}) stride_ = adapted_stride(stride_, now - last_look_);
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
