#include "binding/python_values.hpp"

#include <cstdint>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "call/errors.hpp"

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
    PyObject *converted = api.PyArray_FromAny_(
        value.ptr(), nullptr, 0, 0, py::detail::npy_api::NPY_ARRAY_ENSUREARRAY_, nullptr);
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

int64_t int64_at(const py::array &array, int64_t i) {
    const auto *element =
        static_cast<const char *>(array.data()) + static_cast<std::ptrdiff_t>(i) * array.strides(0);
    uint64_t bits = 0;
    std::memcpy(&bits, element, sizeof bits);
    if (!array.dtype().equal(py::dtype::of<int64_t>())) {
        bits = __builtin_bswap64(bits);  // int64 of the other byte order
    }
    return static_cast<int64_t>(bits);
}

void check_typed_dict(const py::dict &dict, const std::string &name,
                      const std::unordered_map<std::string, size_t> &admissible, int ndim,
                      bool check_dtype) {
    for (auto item : dict) {
        // Own the key and value before any Python code runs: str() of a key may mutate the
        // dictionary, and the iterator's handles are borrowed from it.
        const auto key = py::reinterpret_borrow<py::object>(item.first);
        const auto value = py::reinterpret_borrow<py::object>(item.second);
        const std::string text = key_text(key);
        if (admissible.count(text) == 0) {
            throw std::runtime_error("Invalid type '" + text + "' found in " + name + ".");
        }
        check_array(to_array(value), "Type '" + text + "' in " + name, ndim, check_dtype);
    }
}

// ---------------------------------------------------------------------------------------------
// Integers.

namespace {

// Whether the class of `object` defines `method` in Python rather than in C (a C slot shows in
// the class as a slot wrapper). Called with an exception pending, which it keeps.
bool defined_in_python(PyObject *object, const char *method) {
    const py::error_scope pending;  // the lookup must not run with an error set
    PyObject *const name = PyUnicode_InternFromString(method);
    if (name == nullptr) {
        PyErr_Clear();
        return false;
    }
    PyObject *const found = _PyType_Lookup(Py_TYPE(object), name);  // borrowed; never raises
    Py_DECREF(name);
    return found != nullptr && !PyObject_TypeCheck(found, &PyWrapperDescr_Type);
}

// After `method` of `object` failed: the exception propagates when it is the value's own (see
// load_integer); a refusal is cleared, for the conversion to go on as pybind11's does.
void propagate_unless_refusal(PyObject *object, const char *method) {
    const bool refusal = PyErr_ExceptionMatches(PyExc_TypeError) ||
                         PyErr_ExceptionMatches(PyExc_ValueError) ||
                         PyErr_ExceptionMatches(PyExc_OverflowError);
    if (!refusal || (method != nullptr && defined_in_python(object, method))) {
        throw py::error_already_set();
    }
    PyErr_Clear();
}

bool store_in_range(long long converted, int64_t min, int64_t max, int64_t &value) {
    if (converted < min || converted > max) {
        return false;
    }
    value = static_cast<int64_t>(converted);
    return true;
}

}  // namespace

bool load_integer(py::handle source, int64_t min, int64_t max, int64_t &value) {
    PyObject *const object = source.ptr();
    if (object == nullptr || PyFloat_Check(object)) {
        return false;
    }
    // 1. An int as it is, another object through its __index__.
    py::object index;
    PyObject *number = object;
    if (!PyLong_Check(object) && PyIndex_Check(object)) {
        index = py::reinterpret_steal<py::object>(PyNumber_Index(object));
        if (!index) {
            propagate_unless_refusal(object, "__index__");
        }
        number = index.ptr();
    }
    if (number != nullptr && PyLong_Check(number)) {
        const long long converted = PyLong_AsLongLong(number);
        if (converted != -1 || PyErr_Occurred() == nullptr) {
            // In range or not, pybind11 takes an int that fits 64 bits as final.
            return store_in_range(converted, min, max, value);
        }
        PyErr_Clear();  // beyond 64 bits: pybind11 tries int() before it gives up
    }

    // 2. int(object), which prefers __int__ to __index__. For an int beyond 64 bits this gives
    // it back unchanged (or the result of an int subclass's own __int__).
    if (PyNumber_Check(object) == 0) {
        return false;
    }
    const auto converted = py::reinterpret_steal<py::object>(PyNumber_Long(object));
    if (!converted) {
        const PyNumberMethods *const number_methods = Py_TYPE(object)->tp_as_number;
        const char *const method = number_methods == nullptr             ? nullptr
                                   : number_methods->nb_int != nullptr   ? "__int__"
                                   : number_methods->nb_index != nullptr ? "__index__"
                                                                         : nullptr;
        propagate_unless_refusal(object, method);
        return false;
    }
    const long long result = PyLong_AsLongLong(converted.ptr());
    if (result == -1 && PyErr_Occurred() != nullptr) {
        PyErr_Clear();  // beyond 64 bits
        return false;
    }
    return store_in_range(result, min, max, value);
}

void translate_call_too_large() {
    py::register_local_exception_translator([](std::exception_ptr error) {
        try {
            if (error) {
                std::rethrow_exception(error);
            }
        } catch (const CallTooLarge &too_large) {
            PyErr_SetString(PyExc_MemoryError, too_large.what());
        }
    });
}

namespace {

bool is_native_int64(const py::array &array) {
    return array.dtype().equal(py::dtype::of<int64_t>());
}

bool is_aligned(const void *data) {
    return reinterpret_cast<std::uintptr_t>(data) % alignof(int64_t) == 0;
}

}  // namespace

Int64View int64_view(const py::array &array, py::object &owner) {
    const auto size = static_cast<int64_t>(array.size());
    if (size == 0) {
        // An empty array of any dtype passes validation; there is nothing to read.
        owner = py::object();
        return Int64View();
    }
    if (array.ndim() != 1 || array.itemsize() != 8) {
        // Unreachable while every caller checks the array just before: the copy below reads
        // 8 bytes per element, which for smaller items would run past the array's end.
        throw std::logic_error("Int64View needs a one-dimensional array of 8-byte items.");
    }
    const bool contiguous = (array.flags() & py::array::c_style) != 0;
    if (contiguous && is_native_int64(array) && is_aligned(array.data())) {
        owner = array;
        return Int64View(static_cast<const int64_t *>(array.data()), size);
    }
    // Copy element by element in index order, as the strides show the array, swapping bytes
    // when the dtype is int64 of the other byte order.
    const bool swap = !is_native_int64(array);
    const auto stride = static_cast<std::ptrdiff_t>(array.strides(0));
    const auto *base = static_cast<const char *>(array.data());
    py::array_t<int64_t> copy(static_cast<py::ssize_t>(size));
    int64_t *out = copy.mutable_data();
    for (int64_t i = 0; i < size; ++i) {
        uint64_t bits = 0;
        std::memcpy(&bits, base + static_cast<std::ptrdiff_t>(i) * stride, sizeof bits);
        if (swap) {
            bits = __builtin_bswap64(bits);
        }
        std::memcpy(out + i, &bits, sizeof bits);
    }
    owner = std::move(copy);
    return Int64View(out, size);
}

py::array_t<int64_t> fresh_int64_array(std::initializer_list<py::ssize_t> shape) {
    auto &api = py::detail::npy_api::get();
    // Strides left to NumPy, which makes them C-contiguous; the dtype's reference is stolen.
    PyObject *array = api.PyArray_NewFromDescr_(
        api.PyArray_Type_, py::dtype::of<int64_t>().release().ptr(), static_cast<int>(shape.size()),
        reinterpret_cast<Py_intptr_t *>(const_cast<py::ssize_t *>(shape.begin())), nullptr, nullptr,
        0, nullptr);
    if (array == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::array_t<int64_t>>(array);
}

}  // namespace velmora
