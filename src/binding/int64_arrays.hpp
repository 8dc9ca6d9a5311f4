#pragma once

#include <initializer_list>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "graph/int64_view.hpp"

namespace velmora {

namespace py = pybind11;

// A view of `array`, which must be one-dimensional and, unless empty, of kind 'i' and item size
// 8 (the caller has run check_array on it), and in `owner` the object that keeps the viewed
// memory alive: whoever uses the view holds `owner` for as long.
//
// A C-contiguous, aligned, native-order int64 array is read in place and is its own owner, so
// its memory stays valid whatever the caller does with its own references. Any other layout
// (strided, byte-swapped, unaligned) is copied once into a fresh contiguous native array, which
// is then the owner.
Int64View int64_view(const py::array &array, py::object &owner);

// A fresh, writable, C-contiguous int64 array of `shape`, its items unwritten: what
// py::array_t<int64_t>(shape) makes, without the two vectors of shape and strides that it
// allocates and frees on the way (a small call makes six arrays or more).
py::array_t<int64_t> fresh_int64_array(std::initializer_list<py::ssize_t> shape);

}  // namespace velmora
