#include "binding/python_request.hpp"

#include <cstring>
#include <stdexcept>

#include "binding/python_values.hpp"
#include "call/errors.hpp"

namespace velmora {

namespace {

// An int in the int64 range, read without running any Python code.
bool plain_int64(PyObject *item, int64_t &value) {
    if (!PyLong_CheckExact(item)) {
        return false;
    }
    int overflow = 0;
    value = PyLong_AsLongLongAndOverflow(item, &overflow);
    return overflow == 0;
}

// A fan-out list that NumPy converts to int64 exactly as it stands: a list or tuple (exactly
// those types, so that reading them runs no Python code) of ints in the int64 range.
bool is_plain_int_list(const py::object &value) {
    if (!PyList_CheckExact(value.ptr()) && !PyTuple_CheckExact(value.ptr())) {
        return false;
    }
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(value.ptr());
    int64_t entry = 0;
    for (Py_ssize_t i = 0; i < size; ++i) {
        if (!plain_int64(PySequence_Fast_GET_ITEM(value.ptr(), i), entry)) {
            return false;
        }
    }
    return true;
}

// Entry `hop` of a fan-out list that setup found plain, read without converting the list.
// False when the list has become too short or the entry is no longer a plain int (a callback
// changed the list in place): the list is then converted and checked whole.
bool read_plain_fan_out(const py::object &list, uint64_t hop, int64_t &fan_out) {
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(list.ptr());
    return hop < static_cast<uint64_t>(size) &&
           plain_int64(PySequence_Fast_GET_ITEM(list.ptr(), static_cast<Py_ssize_t>(hop)), fan_out);
}

// A dict whose lookups by an exact str run no Python code: an exact dict of exact str keys
// (a key of another type could compare itself by code of its own).
bool is_plain_dict(const py::dict &dict) {
    if (!PyDict_CheckExact(dict.ptr())) {
        return false;
    }
    PyObject *key = nullptr;
    PyObject *value = nullptr;
    Py_ssize_t at = 0;
    while (PyDict_Next(dict.ptr(), &at, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) {
            return false;
        }
    }
    return true;
}

// An array of NumPy's own type (a subclass may run code of its own when indexed), and whether
// its items are objects.
bool is_numpy_array(PyObject *value) {
    static PyObject *const ndarray = py::module_::import("numpy").attr("ndarray").ptr();
    return Py_TYPE(value) == reinterpret_cast<PyTypeObject *>(ndarray);
}

bool holds_objects(PyObject *array) {
    return py::reinterpret_borrow<py::array>(array).dtype().kind() == 'O';
}

// A window table as a NumPy array: indexing it and converting its items run NumPy's code only,
// also for an object array whose items are ints and None.
bool is_plain_window_array(PyObject *value) {
    if (!is_numpy_array(value)) {
        return false;
    }
    if (!holds_objects(value)) {
        return true;
    }
    const auto array = py::reinterpret_borrow<py::array>(value);
    if (array.ndim() != 2 || array.itemsize() != sizeof(PyObject *)) {
        return false;
    }
    for (py::ssize_t i = 0; i < array.shape(0); ++i) {
        for (py::ssize_t j = 0; j < array.shape(1); ++j) {
            PyObject *item = nullptr;
            std::memcpy(&item,
                        static_cast<const char *>(array.data()) + i * array.strides(0) +
                            j * array.strides(1),
                        sizeof item);
            if (item != Py_None && !PyLong_CheckExact(item)) {
                return false;
            }
        }
    }
    return true;
}

// A window table as nested lists or tuples of ints and None.
bool is_plain_window_list(PyObject *value) {
    if (!PyList_CheckExact(value) && !PyTuple_CheckExact(value)) {
        return false;
    }
    for (Py_ssize_t i = 0, n = PySequence_Fast_GET_SIZE(value); i < n; ++i) {
        PyObject *row = PySequence_Fast_GET_ITEM(value, i);
        if (!PyList_CheckExact(row) && !PyTuple_CheckExact(row)) {
            return false;
        }
        for (Py_ssize_t j = 0, m = PySequence_Fast_GET_SIZE(row); j < m; ++j) {
            PyObject *item = PySequence_Fast_GET_ITEM(row, j);
            if (item != Py_None && !PyLong_CheckExact(item)) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

bool PythonSampleRequest::hop_reads_run_no_code() {
    if (!is_plain_dict(num_neighbors_) || !is_plain_dict(sampling_time_offsets_)) {
        return false;
    }
    PyObject *key = nullptr;
    PyObject *value = nullptr;
    Py_ssize_t at = 0;
    while (PyDict_Next(num_neighbors_.ptr(), &at, &key, &value)) {
        if (!is_plain_int_list(py::reinterpret_borrow<py::object>(value)) &&
            !(is_numpy_array(value) && !holds_objects(value))) {
            return false;
        }
    }
    at = 0;
    while (PyDict_Next(sampling_time_offsets_.ptr(), &at, &key, &value)) {
        if (!is_plain_window_array(value) && !is_plain_window_list(value)) {
            return false;
        }
    }
    return true;
}

void PythonSampleRequest::lock_waiting(std::mutex &call_mutex) {
    py::gil_scoped_release release;
    call_mutex.lock();
}

SeedLengths PythonSampleRequest::check_arguments() {
    check_typed_dict(num_neighbors_, "num_neighbors", edge_key_slots_, /*ndim=*/1,
                     /*check_dtype=*/true);
    check_typed_dict(sampling_time_offsets_, "sampling_time_offsets", edge_key_slots_, /*ndim=*/2,
                     /*check_dtype=*/false);
    check_array(seed_node_, "seed_node", /*ndim=*/1, /*check_dtype=*/true);
    check_array(seed_time_, "seed_time", /*ndim=*/1, /*check_dtype=*/true);
    return SeedLengths{static_cast<int64_t>(seed_node_.size()),
                       static_cast<int64_t>(seed_time_.size())};
}

EdgeTypeRequest PythonSampleRequest::edge_type(size_t edge) {
    const std::string &key = edge_type_keys_[edge];
    keys_.emplace_back(key);
    const py::str &key_str = keys_.back();
    const bool count_based = num_neighbors_.contains(key_str);
    if (count_based && sampling_time_offsets_.contains(key_str)) {
        throw std::runtime_error(
            "'sampling_time_offsets' and 'num_neighbors' may not contain the same edge "
            "type. '" +
            key + "' appears in both.");
    }
    if (count_based) {
        const py::object value = num_neighbors_[key_str];
        const py::array fan_outs = to_array(value);
        if (is_plain_int_list(value)) {
            plain_fan_out_lists_[edge] = value;
        }
        return EdgeTypeRequest{false, static_cast<uint64_t>(fan_outs.size()), 0};
    }
    const py::array windows = to_array(sampling_time_offsets_[key_str]);
    // Checked again as read: a dict subclass may hand out another value than the one that
    // check_typed_dict saw, and the shape reads below need two dimensions.
    check_array(windows, "Type '" + key + "' in sampling_time_offsets", /*ndim=*/2,
                /*check_dtype=*/false);
    return EdgeTypeRequest{true, static_cast<uint64_t>(windows.shape(0)),
                           static_cast<int64_t>(windows.shape(1))};
}

Seeds PythonSampleRequest::seeds() {
    // Checked again where they are read: since the checks at the start of the call, Python code
    // has run (a dict subclass's __getitem__, an argument's __array__ or __index__), and it may
    // have changed a seed array in place. Assigning a new dtype to it changes its element count
    // and its item size, so reading it as it was checked would read past its end.
    check_array(seed_node_, "seed_node", /*ndim=*/1, /*check_dtype=*/true);
    check_array(seed_time_, "seed_time", /*ndim=*/1, /*check_dtype=*/true);
    return Seeds{int64_view(seed_node_, seed_node_owner_), static_cast<int64_t>(seed_time_.size())};
}

Int64View PythonSampleRequest::seed_times() { return int64_view(seed_time_, seed_time_owner_); }

HopParameters PythonSampleRequest::hop_parameters(size_t edge, uint64_t hop, uint64_t num_hops) {
    HopParameters parameters;
    const std::string &key_name = edge_type_keys_[edge];
    const py::str &key = keys_[edge];  // made by edge_type
    if (num_neighbors_.contains(key)) {
        // Fetched anew every hop, and checked as read: a dict subclass may hand out a
        // different value than the one checked at the start of the call. Only the entry of this
        // hop is read, so that a call's cost does not grow with the square of its hops.
        const py::object value = num_neighbors_[key];
        if (value.is(plain_fan_out_lists_[edge]) &&
            read_plain_fan_out(value, hop, parameters.fan_out)) {
            return parameters;
        }
        const py::array fan_outs = to_array(value);
        check_array(fan_outs, "Type '" + key_name + "' in num_neighbors", /*ndim=*/1,
                    /*check_dtype=*/true);
        const auto size = static_cast<int64_t>(fan_outs.size());
        if (hop >= static_cast<uint64_t>(size)) {
            throw_fan_out_too_short(key_name, size, num_hops);
        }
        parameters.fan_out = int64_at(fan_outs, static_cast<int64_t>(hop));
        return parameters;
    }
    // Window row `hop`, read by Python item access on the value as the caller stored it, so
    // that object arrays and nested lists may hold None as the start offset.
    parameters.is_window = true;
    const py::object window = sampling_time_offsets_[key][py::int_(hop)];
    const py::object start = window[py::int_(0)];
    if (!start.is_none()) {
        parameters.start_offset = start.cast<Integer<int64_t>>().value;
    }
    parameters.end_offset = py::object(window[py::int_(1)]).cast<Integer<int64_t>>().value;
    return parameters;
}

void PythonSampleRequest::deliver(SampleResults &results) {
    ResultForm form;
    result_ = six_dicts(to_python(sampler_, results, form));
}

}  // namespace velmora
