#include "signal_watch.hpp"

#include <atomic>
#include <chrono>
#include <mutex>

#include "common/platform.hpp"
#include "common/thread_exit.hpp"
#include "errors.hpp"
#include "progress.hpp"
#include "pyref.hpp"

namespace velmo::py {
namespace {

// Often enough that a Ctrl-C takes effect well within a tenth of a second,
// rarely enough that taking the GIL back costs other threads nothing.
constexpr std::chrono::milliseconds kWatchPeriod(25);
// Off the main thread only progress is reported, at most this often anyway.
constexpr std::chrono::milliseconds kProgressPeriod(100);

std::atomic<unsigned long> g_main_thread{0};

// In a child made by fork() the forking thread is the only one, and the
// interpreter makes it the main thread.
void main_thread_after_fork() {
    g_main_thread.store(PyThread_get_thread_ident(), std::memory_order_relaxed);
}

}  // namespace

bool find_main_thread() {
    Ref threading(PyImport_ImportModule("threading"));
    if (!threading) return false;
    Ref main(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
    if (!main) return false;
    Ref ident(PyObject_GetAttrString(main.get(), "ident"));
    if (!ident) return false;
    const unsigned long id = PyLong_AsUnsignedLong(ident.get());
    if (PyErr_Occurred()) return false;
    g_main_thread.store(id, std::memory_order_relaxed);
    static std::once_flag registered;
    std::call_once(registered, [] { velmo::platform::at_fork(nullptr, nullptr, &main_thread_after_fork); });
    return true;
}

SignalWatch::SignalWatch(Progress* progress)
    : thread_(PyThreadState_Get()),
      signals_(PyThread_get_thread_ident() == g_main_thread.load(std::memory_order_relaxed)),
      progress_(progress) {
    if (signals_ || progress_ != nullptr) {
        cancel_.emplace(&SignalWatch::check, this, signals_ ? kWatchPeriod : kProgressPeriod);
    }
}

bool SignalWatch::check(void* self) {
    auto* watch = static_cast<SignalWatch*>(self);
    PyEval_RestoreThread(watch->thread_);
    // Never called again once it returned true: the Cancellation is then
    // requested, so a raised exception is never run over by another handler.
    bool raised = watch->signals_ && PyErr_CheckSignals() != 0;
    if (!raised && watch->progress_ != nullptr) {
        // Out of memory for a text bar is the call's outcome like any
        // exception of the report; only the unwind of an ending thread passes.
        try {
            raised = !watch->progress_->report_if_due();
        } catch (const ThreadExit&) {
            throw;
        } catch (...) {
            raise_from_cpp_exception();
            raised = true;
        }
    }
    PyEval_SaveThread();
    if (raised) watch->raised_ = true;
    return raised;
}

}  // namespace velmo::py
