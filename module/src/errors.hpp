#pragma once
// The boundary between C++ and the interpreter: engine errors become built-in
// exceptions, and no C++ exception may unwind into CPython.

#include <exception>
#include <new>
#include <string>
#include <type_traits>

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
template <class Body>
auto guarded(Body&& body, std::invoke_result_t<Body&> failure) noexcept
    -> std::invoke_result_t<Body&> {
    try {
        return body();
    } catch (...) {
        raise_from_cpp_exception();
        return failure;
    }
}

// Releases the GIL for the lifetime of the object; it is taken back also when
// the engine throws.
class GilRelease {
public:
    GilRelease() : state_(PyEval_SaveThread()) {}
    ~GilRelease() { PyEval_RestoreThread(state_); }
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;

private:
    PyThreadState* state_;
};

}  // namespace velmo::py
