#include "numpy_api.hpp"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "pyref.hpp"

using velmo::py::Ref;

namespace velmo::np {
namespace {

// Slots of the _ARRAY_API table; unchanged since NumPy 1.7 and kept by 2.x.
constexpr int kSlotGetNDArrayCVersion = 0;
constexpr int kSlotArrayType = 2;
constexpr int kSlotDescrFromType = 45;
constexpr int kSlotNewFromDescr = 94;
constexpr int kSlotNewshape = 135;
constexpr int kSlotEquivTypes = 182;
constexpr int kSlotSetBaseObject = 282;

constexpr int kTypeBool = 0;     // NPY_BOOL
constexpr int kTypeDouble = 12;  // NPY_DOUBLE
constexpr int kOrderC = 0;       // NPY_CORDER

struct Dims {  // PyArray_Dims
    npy_intp* ptr;
    int len;
};

using GetNDArrayCVersionFn = unsigned int (*)();
using DescrFromTypeFn = PyObject* (*)(int);
using NewFromDescrFn = PyObject* (*)(PyTypeObject*, PyObject*, int, const npy_intp*,
                                     const npy_intp*, void*, int, PyObject*);
using NewshapeFn = PyObject* (*)(PyObject*, Dims*, int);
using EquivTypesFn = unsigned char (*)(PyObject*, PyObject*);
using SetBaseObjectFn = int (*)(PyObject*, PyObject*);

struct Api {
    PyTypeObject* array_type = nullptr;
    PyObject* float64_descr = nullptr;  // kept for the life of the process
    DescrFromTypeFn descr_from_type = nullptr;
    NewFromDescrFn new_from_descr = nullptr;
    NewshapeFn newshape = nullptr;
    EquivTypesFn equiv_types = nullptr;
    SetBaseObjectFn set_base_object = nullptr;
};

Api api;

// The capsule that owns a result's buffer, one name per buffer type so that
// the destructor knows what it deletes.
template <class Vec>
struct BufferCapsule;
template <>
struct BufferCapsule<std::vector<double>> {
    static constexpr const char* kName = "velmo_engine.buffer";
};
template <>
struct BufferCapsule<ResultVector> {
    static constexpr const char* kName = "velmo_engine.result_buffer";
};
template <>
struct BufferCapsule<RawBuffer> {
    static constexpr const char* kName = "velmo_engine.raw_buffer";
};

template <class Vec>
void destroy_buffer(PyObject* capsule) {
    delete static_cast<Vec*>(PyCapsule_GetPointer(capsule, BufferCapsule<Vec>::kName));
}

// The leading number of numpy.__version__ ("1.26.4" -> 1, "2.1.0" -> 2).
long numpy_major_version(PyObject* numpy) {
    Ref version(PyObject_GetAttrString(numpy, "__version__"));
    if (!version) return -1;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_Check(version.get())
                           ? PyUnicode_AsUTF8AndSize(version.get(), &size)
                           : nullptr;
    if (text == nullptr) {
        PyErr_Clear();
        PyErr_SetString(PyExc_ImportError, "velmo_engine: cannot read numpy.__version__");
        return -1;
    }
    long major = 0;
    Py_ssize_t i = 0;
    for (; i < size && text[i] >= '0' && text[i] <= '9' && major < 1000; ++i) {
        major = major * 10 + (text[i] - '0');
    }
    if (i == 0) {
        PyErr_Format(PyExc_ImportError, "velmo_engine: cannot read the NumPy version from '%s'",
                     text);
        return -1;
    }
    return major;
}

bool load_api() {

    Ref numpy(PyImport_ImportModule("numpy"));
    if (!numpy) return false;
    const long major = numpy_major_version(numpy.get());
    if (major < 0) return false;
    // NumPy 2 moved the compiled core to numpy._core; numpy.core there is a
    // deprecated alias that warns on import.
    const char* core_name = major >= 2 ? "numpy._core.multiarray" : "numpy.core.multiarray";
    Ref multiarray(PyImport_ImportModule(core_name));
    if (!multiarray) return false;
    Ref capsule(PyObject_GetAttrString(multiarray.get(), "_ARRAY_API"));
    if (!capsule) return false;
    if (!PyCapsule_CheckExact(capsule.get())) {
        PyErr_Format(PyExc_ImportError, "velmo_engine: %s._ARRAY_API is not a capsule", core_name);
        return false;
    }
    auto** table = static_cast<void**>(PyCapsule_GetPointer(capsule.get(), nullptr));
    if (table == nullptr) return false;

    // The ABI version's top byte is 1 for NumPy 1.x and 2 for 2.x; any other
    // value means a table layout this module was not written for.
    const unsigned int abi =
        reinterpret_cast<GetNDArrayCVersionFn>(table[kSlotGetNDArrayCVersion])();
    if ((abi >> 24) != 1 && (abi >> 24) != 2) {
        PyErr_Format(PyExc_ImportError, "velmo_engine: unsupported NumPy C ABI version 0x%x",
                     abi);
        return false;
    }

    Api loaded;
    loaded.array_type = static_cast<PyTypeObject*>(table[kSlotArrayType]);
    loaded.descr_from_type = reinterpret_cast<DescrFromTypeFn>(table[kSlotDescrFromType]);
    loaded.new_from_descr = reinterpret_cast<NewFromDescrFn>(table[kSlotNewFromDescr]);
    loaded.newshape = reinterpret_cast<NewshapeFn>(table[kSlotNewshape]);
    loaded.equiv_types = reinterpret_cast<EquivTypesFn>(table[kSlotEquivTypes]);
    loaded.set_base_object = reinterpret_cast<SetBaseObjectFn>(table[kSlotSetBaseObject]);
    loaded.float64_descr = loaded.descr_from_type(kTypeDouble);
    if (loaded.float64_descr == nullptr) return false;

    // The table lives inside NumPy's core module, which is never unloaded;
    // holding the module keeps that true even if sys.modules is cleared.
    multiarray.release();
    api = loaded;
    return true;
}

}  // namespace

bool load() {
    if (api.array_type != nullptr) return true;
    if (load_api()) return true;
    // Whatever went wrong, the importer sees an ImportError, with the
    // original failure as its cause.
    if (PyErr_ExceptionMatches(PyExc_ImportError)) return false;
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    Ref cause_type(type), cause(value), cause_tb(traceback);
    if (cause && cause_tb) PyException_SetTraceback(cause.get(), cause_tb.get());
    PyErr_Format(PyExc_ImportError, "velmo_engine: cannot use NumPy's C array interface: %S",
                 cause ? cause.get() : Py_None);
    if (!cause) return false;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    PyException_SetCause(value, cause.release());
    PyErr_Restore(type, value, traceback);
    return false;
}

PyTypeObject* array_type() { return api.array_type; }

bool is_array(PyObject* obj) { return PyObject_TypeCheck(obj, api.array_type); }

bool has_float64_dtype(PyObject* array) {
    return api.equiv_types(fields(array)->descr, api.float64_descr) != 0;
}

namespace {

template <class Vec>
PyObject* take_over(Vec&& values) {
    npy_intp dims[1] = {static_cast<npy_intp>(values.size())};
    if (values.empty()) {
        // An empty vector may have no buffer at all; let NumPy allocate.
        PyObject* descr = api.descr_from_type(kTypeDouble);
        if (descr == nullptr) return nullptr;
        return api.new_from_descr(api.array_type, descr, 1, dims, nullptr, nullptr, 0, nullptr);
    }
    auto* buffer = new Vec(std::move(values));
    PyObject* capsule = PyCapsule_New(buffer, BufferCapsule<Vec>::kName, destroy_buffer<Vec>);
    if (capsule == nullptr) {
        delete buffer;
        return nullptr;
    }
    PyObject* descr = api.descr_from_type(kTypeDouble);
    if (descr == nullptr) {
        Py_DECREF(capsule);
        return nullptr;
    }
    // NewFromDescr takes over the descriptor reference, also when it fails.
    PyObject* array = api.new_from_descr(api.array_type, descr, 1, dims, nullptr, buffer->data(),
                                         kCContiguous | kAligned | kWriteable, nullptr);
    if (array == nullptr) {
        Py_DECREF(capsule);
        return nullptr;
    }
    // SetBaseObject takes over the capsule reference, also when it fails.
    if (api.set_base_object(array, capsule) < 0) {
        Py_DECREF(array);
        return nullptr;
    }
    return array;
}

template <class Vec>
PyObject* reshaped(Vec&& values, std::initializer_list<npy_intp> shape) {
    npy_intp dims[8];
    int nd = 0;
    for (npy_intp d : shape) dims[nd++] = d;
    Ref flat(take_over(std::move(values)));
    if (!flat) return nullptr;
    Dims newdims{dims, nd};
    return api.newshape(flat.get(), &newdims, kOrderC);
}

}  // namespace

PyObject* vector_from(std::vector<double>&& values) { return take_over(std::move(values)); }

PyObject* array_from(std::vector<double>&& values, std::initializer_list<npy_intp> shape) {
    return reshaped(std::move(values), shape);
}

PyObject* vector_from(ResultVector&& values) { return take_over(std::move(values)); }

PyObject* bool_vector(const std::vector<unsigned char>& values) {
    npy_intp dims[1] = {static_cast<npy_intp>(values.size())};
    PyObject* descr = api.descr_from_type(kTypeBool);
    if (descr == nullptr) return nullptr;
    // NumPy allocates the buffer; a bool is one byte of 0 or 1.
    PyObject* array =
        api.new_from_descr(api.array_type, descr, 1, dims, nullptr, nullptr, 0, nullptr);
    if (array == nullptr) return nullptr;
    if (!values.empty()) std::memcpy(fields(array)->data, values.data(), values.size());
    return array;
}

PyObject* array_from(ResultVector&& values, std::initializer_list<npy_intp> shape) {
    return reshaped(std::move(values), shape);
}

PyObject* array_from(RawBuffer&& values, std::initializer_list<npy_intp> shape) {
    return reshaped(std::move(values), shape);
}

}  // namespace velmo::np
