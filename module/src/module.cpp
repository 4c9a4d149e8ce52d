// Module initialisation of velmo_engine.

#include <cstdint>

#include "errors.hpp"
#include "model_object.hpp"
#include "numpy_api.hpp"
#include "pyref.hpp"
#include "signal_watch.hpp"
#include "solver/solver_types.hpp"

namespace velmo::py {
namespace {

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "velmo_engine",
    "",
    // Not -1: with -1 the interpreter would hand later imports (after a
    // sys.modules reset, or in a sub-interpreter) a copy of the first module's
    // dict without calling PyInit_velmo_engine. With 0 it calls it again, so
    // the owner check and the single module object below apply to every import.
    0,
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

// The module belongs to the first interpreter that imports it: the NumPy
// table and the Model class are process-wide and only valid there.
constexpr std::int64_t kNoOwner = -1;
std::int64_t owner_interpreter = kNoOwner;
PyObject* the_module = nullptr;

// Appends `name` to __all__ (creating the list on first use) and then sets
// the attribute; `value` is borrowed.
bool add_public(PyObject* module, const char* name, PyObject* value) {
    Ref all(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        all = Ref(PyList_New(0));
        if (!all) return false;
        if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
    }
    Ref key(PyUnicode_FromString(name));
    if (!key) return false;
    if (PyList_Append(all.get(), key.get()) < 0) return false;
    return PyObject_SetAttrString(module, name, value) == 0;
}

PyObject* solver_names() {
    Ref list(PyList_New(0));
    if (!list) return nullptr;
    for (const char* name : kSolverMethodNames) {
        Ref item(PyUnicode_FromString(name));
        if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
    }
    return list.release();
}

PyObject* init_module() {
    const std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (interpreter < 0) return nullptr;
    if (owner_interpreter != kNoOwner && owner_interpreter != interpreter) {
        PyErr_SetString(PyExc_ImportError,
                        "velmo_engine does not support sub-interpreters: it is already "
                        "initialised in another interpreter of this process");
        return nullptr;
    }
    if (the_module != nullptr) return Py_NewRef(the_module);
    owner_interpreter = interpreter;

    if (!np::load() || !find_main_thread()) return nullptr;
    Ref module(PyModule_Create(&module_def));
    if (!module) return nullptr;
    Ref model_type(create_model_type());
    if (!model_type || !add_public(module.get(), "Model", model_type.get())) return nullptr;
    Ref version(PyUnicode_FromString(VELMO_VERSION));
    if (!version || !add_public(module.get(), "__version__", version.get())) return nullptr;
    Ref solvers(solver_names());
    if (!solvers || !add_public(module.get(), "SOLVERS", solvers.get())) return nullptr;

    the_module = Py_NewRef(module.get());
    return module.release();
}

}  // namespace
}  // namespace velmo::py

PyMODINIT_FUNC PyInit_velmo_engine(void) {
    return velmo::py::guarded([] { return velmo::py::init_module(); }, nullptr);
}
