#pragma once

#include <cstdint>

#include <pybind11/numpy.h>

namespace velmora {

namespace py = pybind11;

// Read-only, index-based access to a one-dimensional array of native int64 values.
//
// A C-contiguous, aligned, native-order int64 array is read in place: the view holds a reference
// to it, so its memory stays valid for as long as the view lives, whatever the caller does with
// its own references. Any other layout (strided, byte-swapped, unaligned) is copied once into a
// fresh contiguous native array, which the view then owns. In-place writes by the caller to a
// shared array are seen by later reads; the length never changes, because NumPy refuses to
// resize an array that has other references.
class Int64View {
public:
    Int64View() = default;

    // `array` must be one-dimensional and, unless empty, of kind 'i' and item size 8 (the caller
    // has run check_array on it).
    static Int64View of(const py::array &array);

    const int64_t *data() const { return data_; }
    int64_t size() const { return size_; }
    int64_t operator[](int64_t i) const { return data_[i]; }

private:
    py::object owner_;
    const int64_t *data_ = nullptr;
    int64_t size_ = 0;
};

}  // namespace velmora
