#pragma once
// The boundary between C++ and the interpreter: engine errors become built-in
// exceptions, and no C++ exception may unwind into CPython (only the end of
// a thread passes, as it does through CPython's own frames).

#include <exception>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "common/thread_exit.hpp"
#include "python.hpp"
#include "solver/sim_error.hpp"

namespace velmo::py {

// ValueError for the input group, RuntimeError for the numerical group; the
// message is the error's display text.
void raise_sim_error(const SimError& error);

// Adds a note (PEP 678 `__notes__`, shown under the message in tracebacks)
// to the exception that is set; made by hand so that Python 3.10, which has
// no add_note, gets the same list. The note is extra: if it cannot be added,
// the exception stays as it was.
void add_note(const std::string& text);

// Sets attribute `name` of the exception that is set to `value` (a new
// reference, taken over; null is ignored). Like the note, it is extra.
void set_exception_attribute(const char* name, PyObject* value);

// Sets MemoryError / RuntimeError for the exception being handled. Call only
// inside a catch block.
void raise_from_cpp_exception();

// Runs body() and turns any escaping C++ exception into a Python exception.
// The result on that path is `failure` (nullptr or -1).
//
// Not noexcept, and the end of a thread passes through: CPython ends a daemon
// thread that takes the GIL back during finalisation by unwinding it, and
// that unwind has to reach the interpreter's own frames (see
// common/thread_exit.hpp). Nothing else leaves.
template <class Body>
auto guarded(Body&& body, std::invoke_result_t<Body&> failure) -> std::invoke_result_t<Body&> {
    try {
        return body();
    } catch (const ThreadExit&) {
        throw;
    } catch (...) {
        raise_from_cpp_exception();
        return failure;
    }
}

// Runs work() with the GIL released and returns its result, or rethrows what
// it threw, once the GIL is held again.
//
// The GIL is taken back on the normal path, never in a destructor nor in a
// handler: when the interpreter is finalising, taking it back ends a daemon
// thread by unwinding from that very call, and a destructor (noexcept) or an
// unwind already in progress would turn that into std::terminate. Should the
// thread end inside work() (the signal watcher takes the GIL too), the unwind
// leaves without the GIL: the thread is gone, nothing may touch Python.
template <class Work>
auto without_gil(Work&& work) -> std::invoke_result_t<Work&> {
    using Value = std::invoke_result_t<Work&>;
    std::optional<Value> value;
    std::exception_ptr failure;
    PyThreadState* state = PyEval_SaveThread();
    try {
        value.emplace(work());
    } catch (const ThreadExit&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    PyEval_RestoreThread(state);
    if (failure) std::rethrow_exception(failure);
    return std::move(*value);
}

}  // namespace velmo::py
