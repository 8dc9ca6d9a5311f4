#include "module/validation.hpp"

#include <algorithm>
#include <stdexcept>

namespace velmora {

std::string key_text(py::handle key) {
    const py::str text(key);  // str(key): its own exception propagates
    // Encoded here rather than through the string caster, which would replace the
    // UnicodeEncodeError of a lone surrogate by a cast error that names no key.
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (utf8 == nullptr) {
        throw py::error_already_set();
    }
    return std::string(utf8, static_cast<size_t>(size));
}

py::array to_array(py::handle value) {
    if (py::isinstance<py::array>(value)) {
        return py::reinterpret_borrow<py::array>(value);
    }
    auto &api = py::detail::npy_api::get();
    PyObject *converted = api.PyArray_FromAny_(value.ptr(), nullptr, 0, 0,
                                               py::detail::npy_api::NPY_ARRAY_ENSUREARRAY_,
                                               nullptr);
    if (converted == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::array>(converted);
}

void check_array(const py::array &array, const std::string &name, int ndim, bool check_dtype) {
    if (array.ndim() != ndim) {
        throw std::runtime_error(name + " is not " + std::to_string(ndim) + "D.");
    }
    if (array.size() == 0 || !check_dtype) {
        return;
    }
    const py::dtype dtype = array.dtype();
    if (dtype.kind() == 'i' && dtype.itemsize() == 8) {
        return;
    }
    throw std::runtime_error(name + " must have dtype int64.");
}

void check_typed_dict(const py::dict &dict, const std::string &name,
                      const std::vector<std::string> &admissible, int ndim, bool check_dtype) {
    for (auto item : dict) {
        // Own the key and value before any Python code runs: str() of a key may mutate the
        // dictionary, and the iterator's handles are borrowed from it.
        const auto key = py::reinterpret_borrow<py::object>(item.first);
        const auto value = py::reinterpret_borrow<py::object>(item.second);
        const std::string text = key_text(key);
        if (std::find(admissible.begin(), admissible.end(), text) == admissible.end()) {
            throw std::runtime_error("Invalid type '" + text + "' found in " + name + ".");
        }
        check_array(to_array(value), "Type '" + text + "' in " + name, ndim, check_dtype);
    }
}

}  // namespace velmora
