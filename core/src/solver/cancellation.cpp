#include "solver/cancellation.hpp"

namespace velmo {
namespace {

using Clock = std::chrono::steady_clock;

// Clock reads closer together than this double the stride, reads further
// apart halve it.
constexpr Clock::duration kDenseReads = std::chrono::microseconds(250);
constexpr Clock::duration kSparseReads = std::chrono::milliseconds(2);
constexpr std::uint32_t kMaxStride = std::uint32_t{1} << 20;

}  // namespace

Cancellation::Cancellation(Watcher watcher, void* context, std::chrono::nanoseconds period)
    : watcher_(watcher),
      context_(context),
      owner_(std::this_thread::get_id()),
      period_(period),
      last_watch_(Clock::now()),
      last_clock_(last_watch_) {}

bool Cancellation::watched_here() const noexcept {
    return watcher_ != nullptr && std::this_thread::get_id() == owner_;
}

bool Cancellation::watch() noexcept {
    if (requested()) return true;
    if (watcher_(context_)) request();
    // The watcher may have waited (for the interpreter lock, say): that time
    // is no work between two checkpoints, so the stride ignores it.
    last_clock_ = last_watch_ = Clock::now();
    return requested();
}

bool Cancellation::tick() noexcept {
    const Clock::time_point now = Clock::now();
    const Clock::duration gap = now - last_clock_;
    last_clock_ = now;
    if (gap < kDenseReads) {
        if (stride_ < kMaxStride) stride_ *= 2;
    } else if (gap > kSparseReads && stride_ > 1) {
        stride_ /= 2;
    }
    countdown_ = stride_;
    if (now - last_watch_ < period_) return false;
    return watch();
}

}  // namespace velmo
