#pragma once
// Ctrl-C during a long integration.
//
// The interpreter runs signal handlers on its main thread only, between two
// bytecodes. A simulation that sits in the engine for minutes would keep a
// Ctrl-C waiting that long. So on the main thread a SignalWatch hands the
// engine a Cancellation whose watcher takes the GIL back about every 25 ms,
// runs the pending handlers (PyErr_CheckSignals) and stops the engine when
// one of them raised: KeyboardInterrupt from the default SIGINT handler. A
// handler that returns normally lets the call go on undisturbed. On any other
// thread nothing is watched: its calls pay nothing for this.

#include <optional>

#include "python.hpp"
#include "solver/cancellation.hpp"

namespace velmo::py {

// Records the interpreter's main thread; called once at module initialisation.
bool find_main_thread();

class Progress;

class SignalWatch {
public:
    // With the GIL held, on the thread that is about to release it. With a
    // progress report (may be null) the thread watches whether it is the
    // main thread or not, and the watcher also reports progress.
    explicit SignalWatch(Progress* progress = nullptr);
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

    // For the engine call's options; null off the main thread without a
    // progress report.
    Cancellation* cancellation() { return cancel_ ? &*cancel_ : nullptr; }
    // After the engine call, with the GIL held again: true when a signal
    // handler or the progress report raised meanwhile. Its exception is then set and is the call's
    // outcome, whatever the engine returned.
    bool raised() const { return raised_; }

private:
    static bool check(void* self);

    PyThreadState* thread_;
    bool signals_ = false;  // on the main thread, where handlers run
    Progress* progress_;
    bool raised_ = false;
    std::optional<Cancellation> cancel_;
};

}  // namespace velmo::py
