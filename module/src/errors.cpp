/*
 * Turns engine errors and caught C++ exceptions into Python exceptions, and attaches extra details
 * to an exception that is already set. The order is raise first, then add: with nothing set, the
 * helper behind add_note and set_exception_attribute does nothing. That helper takes the exception
 * out, changes it and puts it back, so a failed addition does not replace the original error.
 */
#include "errors.hpp"

#include <string>

#include "pyref.hpp"

namespace velmo::py {

void raise_sim_error(const SimError& error) {
    const std::string text = error.display();
    PyObject* type = error.is_input_error() ? PyExc_ValueError : PyExc_RuntimeError;
    // With "replace", invalid UTF-8 in the text becomes replacement characters instead of raising
    // a decoding error that would hide the engine's.
    PyObject* message = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()),
                                             "replace");
    if (message == nullptr) return;
    PyErr_SetObject(type, message);
    Py_DECREF(message);
}

namespace {

// Runs change(exception) on the exception that is set; whatever goes wrong
// in it is dropped and the original exception restored.
template <class Change>
void change_current_exception(Change&& change) {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    // Fetching also clears the error indicator, so the change can call Python and test its own
    // errors without mistaking the original for one of them.
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) return;
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value != nullptr && !change(value)) PyErr_Clear();
    if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
    PyErr_Restore(type, value, traceback);
}

}  // namespace

void add_note(const std::string& text) {
    change_current_exception([&](PyObject* exception) {
        Ref note(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()),
                                      "replace"));
        if (!note) return false;
        Ref notes(PyObject_GetAttrString(exception, "__notes__"));
        if (!notes) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
            PyErr_Clear();
            notes = Ref(PyList_New(0));
            if (!notes || PyObject_SetAttrString(exception, "__notes__", notes.get()) < 0) {
                return false;
            }
        }
        if (!PyList_Check(notes.get())) return true;  // someone else's; leave it alone
        return PyList_Append(notes.get(), note.get()) == 0;
    });
}

void set_exception_attribute(const char* name, PyObject* value) {
    Ref owned(value);
    if (!owned) {
        PyErr_Clear();
        return;
    }
    change_current_exception([&](PyObject* exception) {
        return PyObject_SetAttrString(exception, name, owned.get()) == 0;
    });
}

void raise_from_cpp_exception() {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        // bad_alloc derives from std::exception, so it must be caught first to become MemoryError.
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unexpected C++ exception in velmo_engine");
    }
}

}  // namespace velmo::py
