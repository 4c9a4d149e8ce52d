#pragma once
// NumPy's C array interface, located at import time through the _ARRAY_API
// capsule. NumPy's own headers are not used: they do not build under the
// limited API and would tie the binary to the NumPy it was compiled against.
// The table slots and the leading fields of the array object used here are
// the same in NumPy 1.x and 2.x.

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "common/recycled_blocks.hpp"
#include "common/unset_elements.hpp"
#include "python.hpp"

namespace velmo::np {

using npy_intp = Py_ssize_t;

// The leading fields of NumPy's array object; later fields are never touched.
struct ArrayFields {
    PyObject_HEAD
    char* data;
    int nd;
    npy_intp* dimensions;
    npy_intp* strides;
    PyObject* base;
    PyObject* descr;
    int flags;
};

inline constexpr int kCContiguous = 0x1;
inline constexpr int kFContiguous = 0x2;
inline constexpr int kAligned = 0x100;
inline constexpr int kWriteable = 0x400;

// Loads the interface; returns false with ImportError (or the failure of
// importing NumPy) set.
bool load();

// The array type (numpy.ndarray).
PyTypeObject* array_type();

inline ArrayFields* fields(PyObject* array) { return reinterpret_cast<ArrayFields*>(array); }

// True for an instance of the array type or of a subclass.
bool is_array(PyObject* obj);

// True when the array's dtype is equivalent to native float64.
bool has_float64_dtype(PyObject* array);

// A new one-dimensional float64 array that takes over `values` without
// copying (the buffer lives in a capsule that is the array's base).
PyObject* vector_from(std::vector<double>&& values);

// A new C-ordered float64 array of the given shape over `values`, made as a
// reshaped view of the one-dimensional array from vector_from, which becomes
// its base. The product of the dimensions must equal values.size().
PyObject* array_from(std::vector<double>&& values, std::initializer_list<npy_intp> shape);

// The same for the vectors of a simulation result, whose memory goes back to
// the engine's recycled blocks when the array is freed.
PyObject* vector_from(ResultVector&& values);
PyObject* array_from(ResultVector&& values, std::initializer_list<npy_intp> shape);

// A new one-dimensional bool array holding `values` (0 or 1 each).
PyObject* bool_vector(const std::vector<unsigned char>& values);

// Memory for large results (result_pages.cpp): big blocks are aligned to and
// advised as huge pages, so that the threads that fill a batch's result take
// one page fault per 2 MiB instead of one per 4 KiB (parallel page faults
// contend on the process's memory map), and a few freed ones are kept for the
// next batch of the same size. Throws std::bad_alloc like operator new.
void* allocate_result_pages(std::size_t bytes);
void free_result_pages(void* p, std::size_t bytes) noexcept;
// Bytes of freed result blocks kept now, and giving them all back (tests).
std::size_t held_result_bytes() noexcept;
void release_result_pages() noexcept;

// An allocator that leaves doubles unset, for buffers the engine fills
// completely: their pages are then first touched by whoever writes them (the
// batch's worker threads), not zeroed by the caller beforehand.
template <class T>
struct UninitialisedAllocator : std::allocator<T>, LeavesElementsUnset {
    template <class U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() = default;
    template <class U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        return static_cast<T*>(allocate_result_pages(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { free_result_pages(p, n * sizeof(T)); }
};
using RawBuffer = std::vector<double, UninitialisedAllocator<double>>;

PyObject* array_from(RawBuffer&& values, std::initializer_list<npy_intp> shape);

}  // namespace velmo::np
