#pragma once
// The instance layout of velmo_engine.Model and its access counter.

#include <atomic>
#include <cstdint>
#include <memory>

#include "model/model.hpp"
#include "model_access.hpp"
#include "python.hpp"

namespace velmo::py {

struct ModelObject;

struct ModelObject {
    PyObject_HEAD
    Model* model;  // owned; never null in a constructed object
    // The document text the model was loaded from (an exact str, owned). A
    // pickle carries it, so that unpickling loads it again with every check.
    PyObject* document;
    // 0 free, k > 0 held by k calls, -1 held by the params setter.
    std::atomic<std::int64_t> access;
    // The list of live objects (see model_access.hpp).
    ModelObject* prev_live;
    ModelObject* next_live;
};

inline ModelObject* as_model(PyObject* self) { return reinterpret_cast<ModelObject*>(self); }

// Held by every method and getter for the whole call. Simulations keep it
// while the GIL is released, which is what makes a concurrent params
// assignment fail instead of changing the model under a running integration.
class SharedAccess {
public:
    explicit SharedAccess(ModelObject& obj);
    ~SharedAccess() {
        if (obj_ == nullptr) return;
        forget_held(*obj_, false);
        obj_->access.fetch_sub(1);
    }
    SharedAccess(const SharedAccess&) = delete;
    SharedAccess& operator=(const SharedAccess&) = delete;
    // False (with RuntimeError set) when the params setter holds the object.
    explicit operator bool() const { return obj_ != nullptr; }

private:
    ModelObject* obj_ = nullptr;
};

// Held by the params setter while it replaces the parameter values.
class ExclusiveAccess {
public:
    explicit ExclusiveAccess(ModelObject& obj);
    ~ExclusiveAccess() {
        if (obj_ == nullptr) return;
        forget_held(*obj_, true);
        obj_->access.store(0);
    }
    ExclusiveAccess(const ExclusiveAccess&) = delete;
    ExclusiveAccess& operator=(const ExclusiveAccess&) = delete;
    // False (with RuntimeError set) when any call holds the object.
    explicit operator bool() const { return obj_ != nullptr; }

private:
    ModelObject* obj_ = nullptr;
};

// Creates the Model class (a new reference), or returns null with an error.
PyObject* create_model_type();

// A new instance of `type` owning `model`, loaded from `document` (an exact
// str, borrowed). Null with an error set on failure.
PyObject* new_model_object(PyTypeObject* type, std::unique_ptr<Model> model, PyObject* document);

// What `self.params = value` does, with the same checks and messages.
int assign_params(PyObject* self, PyObject* value);

// The method table of the class, defined with the methods.
PyMethodDef* model_methods();

// __reduce__, __setstate__, __copy__ and __deepcopy__.
PyMethodDef* copy_methods();

}  // namespace velmo::py
