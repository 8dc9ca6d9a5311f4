#pragma once

// Python values as the binding reads them: the checks of dictionaries and arrays, integer
// arguments, and int64 arrays, viewed in place or made fresh.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <unordered_map>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "graph/int64_view.hpp"

namespace velmora {

namespace py = pybind11;

// The text by which a dictionary key is matched against type names: the UTF-8 of str(key),
// whatever the key's type. A tuple key therefore gives its printed form and never matches.
std::string key_text(py::handle key);

// A dictionary value as an array: an ndarray (or subclass) as it is, anything else through
// NumPy's conversion with no requested dtype, as numpy.asarray does. NumPy's own exception
// (a ValueError for a ragged list, say) propagates unchanged.
py::array to_array(py::handle value);

// Throws std::runtime_error "<name> is not <ndim>D." or "<name> must have dtype int64." when
// `array` has another number of dimensions or, being non-empty and with `check_dtype`, is not
// of kind 'i' with item size 8. Strides and byte order are not looked at here.
void check_array(const py::array &array, const std::string &name, int ndim, bool check_dtype);

// Element i of a one-dimensional array that passed check_array with its dtype checked, read in
// place whatever its strides, alignment and byte order (a broadcast array has stride 0).
// 0 <= i < array.size() is the caller's to ensure.
int64_t int64_at(const py::array &array, int64_t i);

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

// Checks every entry of a dictionary keyed by type name, in the dictionary's own order: the key
// text must be a name of `admissible` ("Invalid type '<key>' found in <name>."), and the value,
// as an array, must pass check_array under the text "Type '<key>' in <name>".
void check_typed_dict(const py::dict &dict, const std::string &name,
                      const std::unordered_map<std::string, size_t> &admissible, int ndim,
                      bool check_dtype);

// Python integer conversion, as pybind11's integer caster does it: an int as it is, any other
// object through its __index__, then through int() (its __int__) where that fails; never a
// float; the value must lie in [min, max]. False for a value refused.
//
// Where pybind11 clears every error and tries again, an exception raised by the value's own
// code propagates: a Ctrl-C or a bug in an __index__ must not be lost, nor turned into "Unable
// to cast". Its own code is a method that its class defines in Python, and anything that
// raises another exception than the TypeError, ValueError or OverflowError with which Python
// and NumPy refuse a value (the __index__ of a NumPy float, the __int__ of a NaN).
bool load_integer(py::handle source, int64_t min, int64_t max, int64_t &value);

// An integer argument converted by load_integer, for use as a pybind11 argument type or with
// py::cast. Its name in generated signatures is "int", as for a plain C++ integer.
template <typename T>
struct Integer {
    T value{};
};

// Makes the calling extension module raise a call refused as too large for the machine
// (CallTooLarge) as Python refuses one: with MemoryError. Once, when the module is made.
void translate_call_too_large();

}  // namespace velmora

namespace pybind11::detail {

template <typename T>
struct type_caster<velmora::Integer<T>> {
    PYBIND11_TYPE_CASTER(velmora::Integer<T>, const_name("int"));

    bool load(handle source, bool /*convert*/) {
        int64_t converted = 0;
        if (!velmora::load_integer(source, std::numeric_limits<T>::min(),
                                   std::numeric_limits<T>::max(), converted)) {
            return false;
        }
        value.value = static_cast<T>(converted);
        return true;
    }
};

}  // namespace pybind11::detail
