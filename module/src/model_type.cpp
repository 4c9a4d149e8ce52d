// The Model class: construction, properties, representation, deallocation.

#include <memory>
#include <new>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "binding.hpp"
#include "errors.hpp"
#include "model_object.hpp"
#include "numpy_api.hpp"
#include "pyref.hpp"
#include "solver/sim_error.hpp"

namespace velmo::py {

// The record comes first: it is what may fail (out of memory), and a failure
// must leave nothing counted.
SharedAccess::SharedAccess(ModelObject& obj) {
    remember_held(obj, false);
    // The count is read only once here; after a failed exchange the loop goes on with the value
    // that exchange reports.
    std::int64_t current = obj.access.load();
    for (;;) {
        if (current == -1) {
            // The record made above has to go again, because obj_ stays null and the destructor
            // then returns without dropping anything.
            forget_held(obj, false);
            PyErr_SetString(PyExc_RuntimeError,
                            "the Model is already held for a change of its parameters");
            return;
        }
        // A failed exchange writes the value it found into current, so the next round tests that
        // value for -1 again. With two calls inside, 2 becomes 3; if another thread gets there
        // first, current turns into 3 and the next try stores 4.
        if (obj.access.compare_exchange_weak(current, current + 1)) break;
    }
    obj_ = &obj;
}

ExclusiveAccess::ExclusiveAccess(ModelObject& obj) {
    remember_held(obj, true);
    std::int64_t expected = 0;
    // Only a free object can be taken: any positive count, or -1 from another setter, refuses at
    // once without waiting. The strong form matters because there is no loop, and a spurious
    // failure would report a free model as in use.
    if (!obj.access.compare_exchange_strong(expected, -1)) {
        forget_held(obj, true);
        PyErr_SetString(PyExc_RuntimeError,
                        "the Model is already in use by a running call; its parameters "
                        "cannot change now");
        return;
    }
    // Set only on success, since a non-null obj_ makes the destructor store 0. After a refusal
    // that store would wipe out the counts of the calls still running.
    obj_ = &obj;
}

namespace {

constexpr ParamSpec kNewParams[] = {{"json", Kind::Text, false}};
constexpr CallSpec kNewSpec{"Model.__new__()", kNewParams, 1};

// The value assigned to params is converted like a vector argument named p.
constexpr ParamSpec kParamsValue{"p", Kind::Vector, false};

// The document text kept by a new model: the str passed in when it is an
// exact str (no copy), otherwise an exact str with the same text, so that a
// str subclass never travels into a pickle.
PyObject* document_text(PyObject* json, std::string_view utf8) {
    // Both branches give the caller a new reference, or null with an error set if decoding fails,
    // so the result can go straight into a Ref.
    if (PyUnicode_CheckExact(json)) {
        Py_INCREF(json);
        return json;
    }
    return PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "strict");
}

// Binds and converts the arguments, loads the model and secures the document text before any
// instance is allocated. A failure at one of these steps therefore never leaves a Model object
// without its model.
PyObject* model_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded(
        [&]() -> PyObject* {
            Arguments a;
            if (!bind_tuple(kNewSpec, args, kwargs, a)) return nullptr;
            if (!convert(kNewSpec, a)) return nullptr;
            auto loaded = Model::from_json(a[0].text);
            if (!loaded.ok()) {
                // Only the message is moved out of the error, so where can still be read for the
                // note on the next line.
                raise_sim_error(SimError::malformed(std::move(loaded.error().message)));
                if (!loaded.error().where.empty()) add_note("at " + loaded.error().where);
                return nullptr;
            }
            Ref document(document_text(a.raw(0), a[0].text));
            if (!document) return nullptr;
            return new_model_object(type, std::make_unique<Model>(std::move(loaded.value())),
                                    document.get());
        },
        nullptr);
}

void model_dealloc(PyObject* self) {
    // Read now, because self is no longer valid once free_fn has run and the type is still needed
    // after that.
    PyTypeObject* type = Py_TYPE(self);
    ModelObject* obj = as_model(self);
    // Unlinking comes before anything is torn down: the handler in a forked child walks the live
    // list and stores to each object's access, so a freed object must not be on it.
    untrack_model(*obj);
    delete obj->model;
    obj->model = nullptr;
    Py_CLEAR(obj->document);
    // The counter was built with placement new in new_model_object, and free_fn releases only raw
    // memory, so its destructor is called by hand.
    obj->access.~atomic();
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
    // Instances of a heap type own a reference to it.
    Py_DECREF(type);
}

// Takes no SharedAccess, so a repr works even while the params setter holds the object.
PyObject* model_repr(PyObject* self) {
    // Only the dimensions are read, and they never change after construction.
    const Model& m = *as_model(self)->model;
    return PyUnicode_FromFormat(
        "velmo_engine.Model(n_states=%llu, n_inputs=%llu, n_params=%llu, jacobian=%s)",
        static_cast<unsigned long long>(m.n_states()),
        static_cast<unsigned long long>(m.n_inputs()),
        static_cast<unsigned long long>(m.n_params()),
        m.has_jacobian() ? "analytic" : "finite-difference");
}

// Runs a getter body under shared access.
template <class Body>
PyObject* read_property(PyObject* self, Body&& body) {
    return guarded(
        [&]() -> PyObject* {
            ModelObject* obj = as_model(self);
            // Lives until the lambda returns, so the body has finished reading the model and built
            // its result before the count drops.
            SharedAccess access(*obj);
            if (!access) return nullptr;
            return body(static_cast<const Model&>(*obj->model));
        },
        nullptr);
}

PyObject* get_n_states(PyObject* self, void*) {
    return read_property(self,
                         [](const Model& m) { return PyLong_FromUnsignedLongLong(m.n_states()); });
}

PyObject* get_n_inputs(PyObject* self, void*) {
    return read_property(self,
                         [](const Model& m) { return PyLong_FromUnsignedLongLong(m.n_inputs()); });
}

PyObject* get_n_params(PyObject* self, void*) {
    return read_property(self,
                         [](const Model& m) { return PyLong_FromUnsignedLongLong(m.n_params()); });
}

PyObject* get_output_names(PyObject* self, void*) {
    return read_property(self, [](const Model& m) -> PyObject* {
        const auto& names = m.output_names();
        Ref list(PyList_New(static_cast<Py_ssize_t>(names.size())));
        if (!list) return nullptr;
        for (std::size_t i = 0; i < names.size(); ++i) {
            // With "replace", bytes that are not valid UTF-8 become U+FFFD instead of making the
            // whole property raise.
            PyObject* name = PyUnicode_DecodeUTF8(
                names[i].data(), static_cast<Py_ssize_t>(names[i].size()), "replace");
            // The list may still have unfilled slots here; a list can be deallocated with null
            // items, so dropping the Ref is enough.
            if (name == nullptr) return nullptr;
            PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), name);  // takes over name
        }
        return list.release();
    });
}

PyObject* get_params(PyObject* self, void*) {
    return read_property(self, [](const Model& m) {
        // The array gets a buffer of its own, so writing to an element of the returned array does
        // not change the model; only assigning params does.
        return np::vector_from(std::vector<double>(m.param_values()));
    });
}

PyObject* get_has_jacobian(PyObject* self, void*) {
    return read_property(self, [](const Model& m) { return PyBool_FromLong(m.has_jacobian()); });
}

int set_params(PyObject* self, PyObject* value, void*) { return assign_params(self, value); }

// Only params has a setter, so assigning to the others raises AttributeError. The order of the
// entries is also the order order_members gives the properties.
PyGetSetDef model_getset[] = {
    {"n_states", get_n_states, nullptr, nullptr, nullptr},
    {"n_inputs", get_n_inputs, nullptr, nullptr, nullptr},
    {"n_params", get_n_params, nullptr, nullptr, nullptr},
    {"output_names", get_output_names, nullptr, nullptr, nullptr},
    {"params", get_params, set_params, nullptr, nullptr},
    {"has_jacobian", get_has_jacobian, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* kModelDoc =
    "Model(json)\n--\n\n"
    "A compiled physical model, loaded from its JSON document, that runs as native code.";

// PyType_Ready enters methods into the class dict before getters. Taking each
// member out and putting it back, properties first, gives the class the
// documented member order (properties, then methods).
bool order_members(PyObject* type) {
    Ref dict(PyObject_GetAttrString(type, "__dict__"));
    if (!dict) return false;
    auto move_to_end = [&](const char* name) {
        // This reference keeps the member alive between its removal from the class and its return.
        Ref member(PyMapping_GetItemString(dict.get(), name));
        // The deletion is what moves the member: setting a key that is still in a dict keeps its
        // old position.
        return member && PyObject_DelAttrString(type, name) == 0 &&
               PyObject_SetAttrString(type, name, member.get()) == 0;
    };
    for (const PyGetSetDef* g = model_getset; g->name != nullptr; ++g) {
        if (!move_to_end(g->name)) return false;
    }
    // Only the model_methods() entries move, so those from copy_methods() stay ahead of the
    // properties.
    for (const PyMethodDef* m = model_methods(); m->ml_name != nullptr; ++m) {
        if (!move_to_end(m->ml_name)) return false;
    }
    return true;
}

// The documented methods, then the copy protocol. The class keeps pointers
// into this table for the life of the process.
std::vector<PyMethodDef>& all_methods() {
    static std::vector<PyMethodDef> all = [] {
        std::vector<PyMethodDef> joined;
        for (const PyMethodDef* table : {model_methods(), copy_methods()}) {
            // Stops before each table's null entry. Were the first one copied too, Python would
            // end its scan there and miss the copy protocol.
            for (const PyMethodDef* m = table; m->ml_name != nullptr; ++m) joined.push_back(*m);
        }
        joined.push_back({nullptr, nullptr, 0, nullptr});
        return joined;
    }();
    return all;
}

}  // namespace

PyObject* new_model_object(PyTypeObject* type, std::unique_ptr<Model> model, PyObject* document) {
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    // The unique_ptr still owns the model at this point, so a failed allocation frees it.
    if (self == nullptr) return nullptr;
    ModelObject* obj = as_model(self);
    // The allocator returns raw memory in which no constructor has run. The atomic must exist
    // before track_model, because from then on a fork handler may store to it.
    new (&obj->access) std::atomic<std::int64_t>(0);
    obj->model = model.release();
    Py_INCREF(document);
    obj->document = document;
    track_model(*obj);
    return self;
}

int assign_params(PyObject* self, PyObject* value) {
    return guarded(
        [&]() -> int {
            // Python calls a setter with a null value for "del model.params".
            if (value == nullptr) {
                PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
                return -1;
            }
            ArgValue p;
            // Conversion runs before the exclusive access is taken, so a value that cannot be
            // converted leaves the counter untouched and the model is not held at -1 meanwhile.
            if (!convert_one(kParamsValue, value, p)) return -1;
            ModelObject* obj = as_model(self);
            ExclusiveAccess access(*obj);
            if (!access) return -1;
            if (!p.vector.contiguous) {
                raise_not_contiguous();
                return -1;
            }
            const std::uint64_t n_params = obj->model->n_params();
            // All checks come before set_param_values, so a refused assignment leaves the old
            // values in place. A model with 3 parameters given 2 values reports "expected 3
            // parameter values, got 2".
            if (p.vector.len != n_params) {
                PyErr_Format(PyExc_ValueError, "expected %llu parameter values, got %zu",
                             static_cast<unsigned long long>(n_params), p.vector.len);
                return -1;
            }
            obj->model->set_param_values(p.vector.span());
            return 0;
        },
        -1);
}

PyObject* create_model_type() {
    // The array can be a local since it is only read while the type is built, but the getset and
    // method tables it points to stay in use and need static storage.
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(kModelDoc)},
        {Py_tp_new, reinterpret_cast<void*>(model_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(model_dealloc)},
        {Py_tp_repr, reinterpret_cast<void*>(model_repr)},
        {Py_tp_getset, model_getset},
        {Py_tp_methods, all_methods().data()},
        {0, nullptr},
    };
    // No Py_TPFLAGS_BASETYPE: the class cannot be subclassed. No dict or
    // weakref offsets: instances carry neither.
    PyType_Spec spec = {"velmo_engine.Model", static_cast<int>(sizeof(ModelObject)), 0,
                        Py_TPFLAGS_DEFAULT, slots};
    Ref type(PyType_FromSpec(&spec));
    // The reordering deletes and sets class attributes, which works only because the flags do not
    // include Py_TPFLAGS_IMMUTABLETYPE.
    if (!type || !order_members(type.get())) return nullptr;
    return type.release();
}

}  // namespace velmo::py
