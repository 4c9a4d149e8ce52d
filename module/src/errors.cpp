#include "errors.hpp"

#include <string>

namespace velmo::py {

void raise_sim_error(const SimError& error) {
    const std::string text = error.display();
    PyObject* type = error.is_input_error() ? PyExc_ValueError : PyExc_RuntimeError;
    PyObject* message = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()),
                                             "replace");
    if (message == nullptr) return;
    PyErr_SetObject(type, message);
    Py_DECREF(message);
}

void raise_from_cpp_exception() {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unexpected C++ exception in velmo_engine");
    }
}

}  // namespace velmo::py
