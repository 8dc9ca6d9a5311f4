#include "binding/int64_arrays.hpp"

#include <cstring>
#include <stdexcept>

namespace velmora {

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
