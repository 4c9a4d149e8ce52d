/*
 * Turns the arguments of a Python call into checked C++ values in separate stages. bind_vectorcall
 * or bind_tuple first puts borrowed object pointers into one slot per parameter and reports wrong
 * counts and keywords. convert then turns the slots into values in parameter order and reads array
 * layouts in a second pass, because a conversion can run Python code that alters an array taken
 * earlier. A step that fails returns false with a Python exception set, and the caller has to stop
 * there.
 */
#include "binding.hpp"

#include <cstring>
#include <string>

#include "pyref.hpp"

namespace velmo::py {
namespace {

// ---- binding ---------------------------------------------------------------

bool check_positional_count(const CallSpec& spec, Py_ssize_t nargs) {
    // The default for positional is SIZE_MAX, so the minimum turns "no limit" into the number of
    // parameters. With five parameters and positional = 3, a fourth positional argument is refused
    // although its slot exists. This check must precede the writes to the slots, since it is what
    // bounds nargs.
    const std::size_t max = std::min(spec.positional, spec.params.size());
    if (static_cast<std::size_t>(nargs) <= max) return true;
    const char* verb = nargs == 1 ? "was" : "were";
    // With 2 required, a maximum of 4 and 5 given, the range form reads "takes from 2 to 4
    // positional arguments but 5 were given"; equal limits get the single number.
    if (spec.required == max) {
        PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zd %s given",
                     spec.display_name, max, nargs, verb);
    } else {
        PyErr_Format(PyExc_TypeError,
                     "%s takes from %zu to %zu positional arguments but %zd %s given",
                     spec.display_name, spec.required, max, nargs, verb);
    }
    return false;
}

// Puts one keyword argument into its slot; `slots` already holds the
// positional arguments.
bool bind_keyword(const CallSpec& spec, PyObject* name, PyObject* value, PyObject** slots) {
    if (!PyUnicode_Check(name)) {
        PyErr_Format(PyExc_TypeError, "%s keywords must be strings", spec.display_name);
        return false;
    }
    for (std::size_t i = 0; i < spec.params.size(); ++i) {
        if (PyUnicode_CompareWithASCIIString(name, spec.params[i].name) != 0) continue;
        // A filled slot means the parameter was already passed by position or by an earlier
        // keyword, as in f(1, x=2) where x comes first.
        if (slots[i] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'",
                         spec.display_name, spec.params[i].name);
            return false;
        }
        slots[i] = value;
        return true;
    }
    PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'",
                 spec.display_name, name);
    return false;
}

// Run this only after positional and keyword arguments are both bound, since a keyword may fill a
// required slot. The fixed array relies on spec.required being at most kMaxParams.
bool check_missing(const CallSpec& spec, PyObject* const* slots) {
    const char* missing[kMaxParams];
    std::size_t n = 0;
    for (std::size_t i = 0; i < spec.required; ++i) {
        if (slots[i] == nullptr) missing[n++] = spec.params[i].name;
    }
    if (n == 0) return true;
    // 'x'; 'x' and 'u'; 'x', 'u', and 't'
    std::string names;
    for (std::size_t k = 0; k < n; ++k) {
        if (k > 0) {
            if (n > 2) names += ",";
            names += k + 1 == n ? " and " : " ";
        }
        names += '\'';
        names += missing[k];
        names += '\'';
    }
    PyErr_Format(PyExc_TypeError, "%s missing %zu required positional argument%s: %s",
                 spec.display_name, n, n == 1 ? "" : "s", names.c_str());
    return false;
}

// ---- conversion ------------------------------------------------------------

// The __qualname__ of obj's type, or a placeholder when it cannot be read.
Ref type_name(PyTypeObject* type) {
    Ref name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__qualname__"));
    if (name && PyUnicode_Check(name.get())) return name;
    // A failed lookup leaves its exception set, which has to go before the placeholder is made. A
    // null result therefore means that creating the placeholder failed, with that exception set.
    PyErr_Clear();
    return Ref(PyUnicode_FromString("<failed to extract type name>"));
}

// If either name cannot be made, the exception from that attempt stays set, so the caller can
// still return failure. Array conversions also come here for a wrong rank or dtype, so both names
// in the message can be the same.
void raise_cannot_cast(PyObject* obj, PyTypeObject* target) {
    Ref got = type_name(Py_TYPE(obj));
    if (!got) return;
    Ref want = type_name(target);
    if (!want) return;
    PyErr_Format(PyExc_TypeError, "'%U' object cannot be cast as '%U'", got.get(), want.get());
}

bool is_aligned_for_double(const char* p) {
    return reinterpret_cast<std::uintptr_t>(p) % alignof(double) == 0;
}

bool is_float64_array(PyObject* obj, int nd) {
    // is_array has to come first, because fields reads the object as an array. The rank must match
    // exactly.
    return np::is_array(obj) && np::fields(obj)->nd == nd && np::has_float64_dtype(obj);
}

// The conversion proper only checks the kind and takes the reference; the
// layout is read by settle_* once no more Python code can run.
bool to_vector(PyObject* obj, VectorArg& out) {
    if (!is_float64_array(obj, 1)) {
        raise_cannot_cast(obj, np::array_type());
        return false;
    }
    out.array = Ref::borrow(obj);
    return true;
}

bool to_matrix(PyObject* obj, MatrixArg& out) {
    if (!is_float64_array(obj, 2)) {
        raise_cannot_cast(obj, np::array_type());
        return false;
    }
    out.array = Ref::borrow(obj);
    return true;
}

// Python code run by a later conversion may have changed the array's shape or
// dtype in place (its buffer it cannot free while we hold it): the array is
// judged again as it is now.
bool settle_vector(VectorArg& out) {
    PyObject* obj = out.array.get();
    if (!is_float64_array(obj, 1)) {
        raise_cannot_cast(obj, np::array_type());
        return false;
    }
    const np::ArrayFields* a = np::fields(obj);
    out.len = static_cast<std::size_t>(a->dimensions[0]);
    out.contiguous = (a->flags & (np::kCContiguous | np::kFContiguous)) != 0;
    out.data = nullptr;
    // A strided vector such as a[::2] is still a success, but data stays null, so span() must not
    // be used until the callable has tested contiguous.
    if (!out.contiguous) return true;
    if (is_aligned_for_double(a->data)) {
        out.data = reinterpret_cast<const double*>(a->data);
    } else {
        // Only possible for arrays made over foreign buffers at odd offsets;
        // a private copy keeps the engine's double accesses well-defined.
        out.copy.resize(out.len);
        // An empty copy may have a null data(), which memcpy must not be given even for zero
        // bytes.
        if (out.len > 0) std::memcpy(out.copy.data(), a->data, out.len * sizeof(double));
        // The pointer is taken after the resize because resizing can move the buffer; changing the
        // size of copy later could leave data dangling.
        out.data = out.copy.data();
    }
    return true;
}

bool settle_matrix(MatrixArg& out) {
    PyObject* obj = out.array.get();
    if (!is_float64_array(obj, 2)) {
        raise_cannot_cast(obj, np::array_type());
        return false;
    }
    const np::ArrayFields* a = np::fields(obj);
    // Any strides are accepted, negative ones included: for a[::-1] the base is the last row in
    // memory and row_stride is below zero. Alignment needs no test here, since at() copies bytes.
    out.base = a->data;
    out.rows = static_cast<std::size_t>(a->dimensions[0]);
    out.cols = static_cast<std::size_t>(a->dimensions[1]);
    out.row_stride = a->strides[0];
    out.col_stride = a->strides[1];
    return true;
}

bool to_float(PyObject* obj, double& out) {
    const double v = PyFloat_AsDouble(obj);
    // -1.0 is both a legal value and the error mark, so only a pending exception tells them apart.
    // PyFloat_AsDouble may call the object's __float__, one way Python code runs during
    // conversion.
    if (v == -1.0 && PyErr_Occurred()) return false;
    out = v;
    return true;
}

bool to_count(PyObject* obj, std::uint64_t& out) {
    unsigned long long v = 0;
    if (PyLong_Check(obj)) {
        v = PyLong_AsUnsignedLongLong(obj);
    } else {
        // Going through __index__ admits integer-like objects such as NumPy integers, while a
        // float, even 3.0, raises TypeError.
        Ref index(PyNumber_Index(obj));
        if (!index) return false;
        v = PyLong_AsUnsignedLongLong(index.get());
    }
    // The error mark equals 2**64 - 1, itself a valid count, hence the second test. Negative or
    // larger integers raise OverflowError, which name_the_argument leaves unchanged.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    out = v;
    return true;
}

// NumPy's boolean scalar, recognised by name so that no NumPy type has to be
// looked up: numpy.bool (NumPy 2) or numpy.bool_ (NumPy 1).
bool is_numpy_bool_type(PyTypeObject* type) {
    PyObject* t = reinterpret_cast<PyObject*>(type);
    Ref module(PyObject_GetAttrString(t, "__module__"));
    if (!module || !PyUnicode_Check(module.get()) ||
        PyUnicode_CompareWithASCIIString(module.get(), "numpy") != 0) {
        // Errors from these lookups are dropped, so false means "not this type" with no exception
        // pending and to_flag can raise its own.
        PyErr_Clear();
        return false;
    }
    Ref name(PyObject_GetAttrString(t, "__name__"));
    if (!name || !PyUnicode_Check(name.get())) {
        PyErr_Clear();
        return false;
    }
    return PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0 ||
           PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0;
}

// Accepts Python's bool and NumPy's boolean scalar only; 0, 1 or an empty list raise TypeError
// instead of being judged by truth value.
bool to_flag(PyObject* obj, bool& out) {
    if (PyBool_Check(obj)) {
        out = obj == Py_True;
        return true;
    }
    PyTypeObject* type = Py_TYPE(obj);
    if (!is_numpy_bool_type(type)) {
        raise_cannot_cast(obj, &PyBool_Type);
        return false;
    }
    Ref method(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__bool__"));
    if (!method) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        Ref name = type_name(type);
        if (!name) return false;
        PyErr_Format(PyExc_TypeError, "object of type '%U' does not define a '__bool__' conversion",
                     name.get());
        return false;
    }
    // The method was looked up on the type and so is not bound to obj, which is why obj is passed
    // explicitly.
    Ref result(PyObject_CallFunctionObjArgs(method.get(), obj, nullptr));
    if (!result) return false;
    if (!PyBool_Check(result.get())) {
        Ref name = type_name(Py_TYPE(result.get()));
        if (!name) return false;
        PyErr_Format(PyExc_TypeError, "__bool__ should return bool, returned %U", name.get());
        return false;
    }
    out = result.get() == Py_True;
    return true;
}

bool to_text(PyObject* obj, std::string_view& out) {
    if (!PyUnicode_Check(obj)) {
        raise_cannot_cast(obj, &PyUnicode_Type);
        return false;
    }
    Py_ssize_t size = 0;
    // The UTF-8 buffer is cached inside the str object, so the view is valid only while that
    // object lives. A string with lone surrogates cannot be encoded and fails here.
    const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
    if (utf8 == nullptr) return false;
    out = std::string_view(utf8, static_cast<std::size_t>(size));
    return true;
}

// An exact TypeError becomes "argument '{name}': {text}" with the original's
// cause; every other exception is left as it is.
void name_the_argument(const char* name) {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    // PyErr_Fetch handed over the references, so an exception that is not reworded must be given
    // back. Comparing by identity keeps subclasses of TypeError as they are.
    if (type != PyExc_TypeError) {
        PyErr_Restore(type, value, traceback);
        return;
    }
    // The fetched value may still be a bare message or null; normalising makes it an instance,
    // which the text and cause lookups below need.
    PyErr_NormalizeException(&type, &value, &traceback);
    Ref original_type(type), original(value), original_tb(traceback);
    if (!original) {
        PyErr_SetString(PyExc_TypeError, "argument conversion failed");
        return;
    }
    Ref text(PyObject_Str(original.get()));
    if (!text) return;
    Ref message(PyUnicode_FromFormat("argument '%s': %U", name, text.get()));
    if (!message) return;
    Ref renamed(PyObject_CallFunctionObjArgs(PyExc_TypeError, message.get(), nullptr));
    if (!renamed) return;
    if (PyObject* cause = PyException_GetCause(original.get())) {
        PyException_SetCause(renamed.get(), cause);  // takes over the reference
    }
    // PyErr_Restore takes over the references it is given, hence the new one for the type and
    // release() for the value. The old traceback is not carried over.
    PyErr_Restore(Py_NewRef(PyExc_TypeError), renamed.release(), nullptr);
}

}  // namespace

// Strides count bytes: in a row-major 2x3 matrix with strides 24 and 8, at(1, 2) reads at offset
// 40. memcpy allows unaligned elements. Indices are not checked, so r and c must be below rows and
// cols.
double MatrixArg::at(std::size_t r, std::size_t c) const {
    double v;
    std::memcpy(&v,
                base + static_cast<Py_ssize_t>(r) * row_stride +
                    static_cast<Py_ssize_t>(c) * col_stride,
                sizeof v);
    return v;
}

std::vector<double> MatrixArg::row(std::size_t r) const {
    std::vector<double> out(cols);
    for (std::size_t c = 0; c < cols; ++c) out[c] = at(r, c);
    return out;
}

std::vector<double> MatrixArg::flatten() const {
    std::vector<double> out(rows * cols);
    std::size_t k = 0;
    for (std::size_t r = 0; r < rows; ++r) {
        // Element (r, c) lands at r * cols + c whatever the memory order, so a Fortran-ordered
        // array also comes out row by row.
        for (std::size_t c = 0; c < cols; ++c) out[k++] = at(r, c);
    }
    return out;
}

void Arguments::abandon() {
    for (ArgValue& v : values_) {
        // Dropping a reference would need the GIL, so the counts are left raised and the arrays
        // stay alive.
        static_cast<void>(v.vector.array.release());
        static_cast<void>(v.matrix.array.release());
    }
}

// Expects a fresh Arguments: slots are not cleared here, so leftovers from an earlier call would
// be taken for arguments already given.
bool bind_vectorcall(const CallSpec& spec, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, Arguments& out) {
    if (!check_positional_count(spec, nargs)) return false;
    for (Py_ssize_t i = 0; i < nargs; ++i) out.raw_[i] = args[i];
    if (kwnames != nullptr) {
        const Py_ssize_t nkw = PyTuple_Size(kwnames);
        if (nkw < 0) return false;
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* name = PyTuple_GetItem(kwnames, k);
            if (name == nullptr) return false;
            // Keyword values follow the positional ones in args, in the order of kwnames: with
            // nargs = 2, the first keyword's value is args[2].
            if (!bind_keyword(spec, name, args[nargs + k], out.raw_)) return false;
        }
    }
    return check_missing(spec, out.raw_);
}

bool bind_tuple(const CallSpec& spec, PyObject* args, PyObject* kwargs, Arguments& out) {
    const Py_ssize_t nargs = PyTuple_Size(args);
    if (nargs < 0) return false;
    if (!check_positional_count(spec, nargs)) return false;
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        out.raw_[i] = PyTuple_GetItem(args, i);
        if (out.raw_[i] == nullptr) return false;
    }
    if (kwargs != nullptr) {
        Py_ssize_t pos = 0;
        PyObject* name = nullptr;
        PyObject* value = nullptr;
        // The dict must not change during PyDict_Next; bind_keyword only compares names and stores
        // borrowed pointers.
        while (PyDict_Next(kwargs, &pos, &name, &value)) {
            if (!bind_keyword(spec, name, value, out.raw_)) return false;
        }
    }
    return check_missing(spec, out.raw_);
}

namespace {

bool convert_value(const ParamSpec& param, PyObject* obj, ArgValue& out) {
    bool ok = false;
    switch (param.kind) {
        case Kind::Vector: ok = to_vector(obj, out.vector); break;
        case Kind::Matrix: ok = to_matrix(obj, out.matrix); break;
        case Kind::Float: ok = to_float(obj, out.real); break;
        case Kind::Count: ok = to_count(obj, out.count); break;
        case Kind::Flag: ok = to_flag(obj, out.flag); break;
        case Kind::Text: ok = to_text(obj, out.text); break;
        case Kind::Object:
            out.object = obj;
            ok = true;
            break;
    }
    if (!ok) {
        name_the_argument(param.name);
        return false;
    }
    // Set only after success, so settle and the callables can rely on the member for this kind
    // being filled.
    out.given = true;
    return true;
}

// Reads the layout of a converted array argument; nothing for other kinds.
bool settle(const ParamSpec& param, ArgValue& value) {
    // An absent array argument holds no object, so there is nothing for settle_vector or
    // settle_matrix to inspect.
    if (!value.given) return true;
    bool ok = true;
    if (param.kind == Kind::Vector) ok = settle_vector(value.vector);
    if (param.kind == Kind::Matrix) ok = settle_matrix(value.matrix);
    if (!ok) name_the_argument(param.name);
    return ok;
}

}  // namespace

// With a single object no later conversion can disturb the array, so its layout is read straight
// away.
bool convert_one(const ParamSpec& param, PyObject* obj, ArgValue& out) {
    return convert_value(param, obj, out) && settle(param, out);
}

bool convert(const CallSpec& spec, Arguments& args) {
    for (std::size_t i = 0; i < spec.params.size(); ++i) {
        PyObject* obj = args.raw_[i];
        ArgValue& value = args.values_[i];
        value.given = false;
        if (obj == nullptr) continue;
        // Without none_is_absent, None goes to the converter like any other object: a Float
        // parameter then raises TypeError, while an Object parameter receives None itself.
        if (spec.params[i].none_is_absent && obj == Py_None) continue;
        if (!convert_value(spec.params[i], obj, value)) return false;
    }
    // From here on no Python code runs until the call is done with the arrays.
    for (std::size_t i = 0; i < spec.params.size(); ++i) {
        if (!settle(spec.params[i], args.values_[i])) return false;
    }
    return true;
}

void raise_not_contiguous() {
    PyErr_SetString(PyExc_TypeError, "The given array is not contiguous");
}

}  // namespace velmo::py
