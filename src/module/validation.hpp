#pragma once

#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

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

// Checks every entry of a dictionary keyed by type name, in the dictionary's own order: the key
// text must be one of `admissible` ("Invalid type '<key>' found in <name>."), and the value, as
// an array, must pass check_array under the text "Type '<key>' in <name>".
void check_typed_dict(const py::dict &dict, const std::string &name,
                      const std::vector<std::string> &admissible, int ndim, bool check_dtype);

}  // namespace velmora
