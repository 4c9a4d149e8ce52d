// Pickling and copying a Model.
//
// A pickle holds the document text the model was loaded from and its current
// parameter vector: (Model, (document,), params). Unpickling therefore runs
// the loader again, with every check it makes, and then assigns the
// parameters through the params setter, with every check that makes. A pickle
// altered on the way fails with the loader's or the setter's own message, and
// no pickle can put into a Model anything that its constructor and setter
// would refuse.
//
// Copies need no such care: the loaded model is copied directly, which skips
// parsing and compiling the document again and gives the same programs.

#include <memory>
#include <vector>

#include "errors.hpp"
#include "model_object.hpp"
#include "numpy_api.hpp"
#include "pyref.hpp"

namespace velmo::py {
namespace {

PyObject* model_reduce(PyObject* self, PyObject*) {
    return guarded(
        [&]() -> PyObject* {
            ModelObject* obj = as_model(self);
            SharedAccess access(*obj);
            if (!access) return nullptr;
            Ref params(np::vector_from(std::vector<double>(obj->model->param_values())));
            if (!params) return nullptr;
            return Py_BuildValue("O(O)O", reinterpret_cast<PyObject*>(Py_TYPE(self)),
                                 obj->document, params.get());
        },
        nullptr);
}

PyObject* model_setstate(PyObject* self, PyObject* state) {
    if (assign_params(self, state) != 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* model_copy(PyObject* self, PyObject*) {
    return guarded(
        [&]() -> PyObject* {
            ModelObject* obj = as_model(self);
            SharedAccess access(*obj);
            if (!access) return nullptr;
            return new_model_object(Py_TYPE(self), std::make_unique<Model>(*obj->model),
                                    obj->document);
        },
        nullptr);
}

// The model shares nothing mutable with anything else (the document is an
// immutable str), so a deep copy is the same as a copy; copy.deepcopy itself
// records the result in the memo.
PyObject* model_deepcopy(PyObject* self, PyObject*) { return model_copy(self, nullptr); }

PyMethodDef methods[] = {
    {"__reduce__", model_reduce, METH_NOARGS,
     "__reduce__($self, /)\n--\n\n"
     "Pickle support: the document text and the current parameter values."},
    {"__setstate__", model_setstate, METH_O,
     "__setstate__($self, state, /)\n--\n\n"
     "Sets the parameter values of an unpickled model, as assigning ``params`` does."},
    {"__copy__", model_copy, METH_NOARGS,
     "__copy__($self, /)\n--\n\nAn independent model with the same document and parameters."},
    {"__deepcopy__", model_deepcopy, METH_O,
     "__deepcopy__($self, memo, /)\n--\n\n"
     "An independent model with the same document and parameters."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyMethodDef* copy_methods() { return methods; }

}  // namespace velmo::py
