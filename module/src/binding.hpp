#pragma once
// Argument binding and conversion shared by every callable of the module.
//
// Each callable is described by one CallSpec: its name in messages, its
// parameters in order (name and kind) and how many leading ones are required.
// bind_* fills one slot per parameter from the positional and keyword
// arguments; convert() then turns the bound objects into C++ values in
// parameter order. Everything callable-specific (contiguity, lengths, the
// engine call) happens in the callable itself afterwards.

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <span>
#include <string_view>
#include <vector>

#include "numpy_api.hpp"
#include "pyref.hpp"
#include "python.hpp"

namespace velmo::py {

// Object: any object, passed on as it is (borrowed from the caller for the call).
enum class Kind : std::uint8_t { Vector, Matrix, Float, Count, Flag, Text, Object };

struct ParamSpec {
    const char* name;
    Kind kind;
    bool none_is_absent;  // the parameter is optional: None means "not given"
};

struct CallSpec {
    const char* display_name;  // as in messages, e.g. "Model.rhs()"
    std::span<const ParamSpec> params;
    std::size_t required;
    // The leading parameters that may be passed by position; the rest are
    // keyword-only (options added later, which no positional call can reach
    // by accident).
    std::size_t positional = SIZE_MAX;
};

// Array arguments are held by a strong reference for the whole call: NumPy
// refuses to resize (and so free the buffer of) an array that more than its
// owner refers to, whether a later argument's __float__ tries it or another
// thread while a simulation runs without the GIL. Their data pointers, lengths
// and strides are read only after every argument has been converted, since a
// conversion may run Python code that reshapes or retypes an earlier array.

// A float64 vector read in place. `contiguous` is reported, not enforced:
// callers test it after all conversions.
struct VectorArg {
    Ref array;
    std::size_t len = 0;
    bool contiguous = false;
    // Valid when contiguous. Points into the array, or into `copy` when the
    // array's buffer is not aligned for double.
    const double* data = nullptr;
    std::vector<double> copy;

    std::span<const double> span() const { return {data, len}; }
};

// A float64 matrix with arbitrary strides, read element by element.
struct MatrixArg {
    Ref array;
    const char* base = nullptr;
    std::size_t rows = 0;
    std::size_t cols = 0;
    Py_ssize_t row_stride = 0;  // bytes
    Py_ssize_t col_stride = 0;  // bytes

    double at(std::size_t r, std::size_t c) const;
    std::vector<double> row(std::size_t r) const;
    std::vector<double> flatten() const;  // row-major
};

struct ArgValue {
    bool given = false;  // false: not passed, or None for an optional parameter
    VectorArg vector;
    MatrixArg matrix;
    double real = 0.0;
    std::uint64_t count = 0;
    bool flag = false;
    std::string_view text;  // UTF-8 owned by the str object, which the caller holds
    PyObject* object = nullptr;  // borrowed, held by the caller
};

inline constexpr std::size_t kMaxParams = 13;

class Arguments {
public:
    // The bound object of parameter i (borrowed), or null when not passed.
    PyObject* raw(std::size_t i) const { return raw_[i]; }
    const ArgValue& operator[](std::size_t i) const { return values_[i]; }
    // Lets go of the references to the converted arrays without releasing
    // them: for a thread that ends without the GIL.
    void abandon();

private:
    friend bool bind_vectorcall(const CallSpec&, PyObject* const*, Py_ssize_t, PyObject*,
                                Arguments&);
    friend bool bind_tuple(const CallSpec&, PyObject*, PyObject*, Arguments&);
    friend bool convert(const CallSpec&, Arguments&);

    PyObject* raw_[kMaxParams] = {};
    ArgValue values_[kMaxParams];
};

// Binds METH_FASTCALL | METH_KEYWORDS arguments. On failure sets TypeError.
bool bind_vectorcall(const CallSpec& spec, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, Arguments& out);
// Binds an argument tuple and an optional keyword dict (tp_new).
bool bind_tuple(const CallSpec& spec, PyObject* args, PyObject* kwargs, Arguments& out);
// Converts every bound argument in parameter order; the first failure raises.
bool convert(const CallSpec& spec, Arguments& args);

// Converts one object as `param` (also used by the params setter), array
// layout included. On failure the exception is set, with an exact TypeError
// reworded to name the parameter.
bool convert_one(const ParamSpec& param, PyObject* obj, ArgValue& out);

// The "The given array is not contiguous" TypeError.
void raise_not_contiguous();

}  // namespace velmo::py
