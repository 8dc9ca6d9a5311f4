/*
 * Turns the optional edge time and weight dictionaries into raw data pointers, one pair per entry
 * of the edge type list. The row views in the graph arrays must be filled first, because the
 * expected length for each key is taken from them. Each dictionary is then walked once: an array
 * that passes its checks leaves a pointer in a map by key and a reference in the owners list that
 * both walks share. The pointers stay valid only while those owners live, so the two are returned
 * together.
 */
#include "binding/edge_extras.hpp"

#include <cmath>
#include <cstdint>
#include <string>
#include <type_traits>
#include <unordered_map>

#include <pybind11/numpy.h>

namespace velmora {

namespace {

std::string repr_of(const py::handle &value) { return py::repr(value).cast<std::string>(); }

// The one-dimensional array of `value`, checked against its edge type's row length; a
// contiguous copy only when the caller's array is strided.
template <typename T>
py::array_t<T, py::array::c_style> read_edge_array(const py::handle &value, const char *argument,
                                                   const std::string &key, const char *dtype,
                                                   int64_t row_size) {
    const std::string where = std::string(argument) + "['" + key + "']";
    if (!py::isinstance<py::array>(value)) {
        throw py::type_error(where + " must be a NumPy array of dtype " + dtype + ", not " +
                             std::string(py::str(value.get_type().attr("__name__"))) + ".");
    }
    const auto array = py::reinterpret_borrow<py::array>(value);
    // Nothing is converted: an int32 array given as edge_time is refused, not widened.
    if (!py::array_t<T>::check_(array)) {  // another dtype (an equivalent one passes)
        throw py::type_error(where + " must have dtype " + dtype + ", not " +
                             std::string(py::str(array.dtype())) + ".");
    }
    // Rank is tested before size because size counts all elements: a 2 by 3 array would otherwise
    // pass for a row of 6 edges.
    if (array.ndim() != 1) {
        throw py::value_error(where + " must be one-dimensional, not of " +
                              std::to_string(array.ndim()) + " dimensions.");
    }
    if (static_cast<int64_t>(array.size()) != row_size) {
        throw py::value_error(where + " has " + std::to_string(array.size()) +
                              " entries, but the row of edge type '" + key + "' has " +
                              std::to_string(row_size) + ": one per edge is needed.");
    }
    // The contiguous layout lets callers use data() as a plain C array indexed by edge position.
    return py::array_t<T, py::array::c_style>::ensure(array);
}

void check_weights(const py::array_t<double, py::array::c_style> &weights, const std::string &key) {
    const double *data = weights.data();
    for (py::ssize_t i = 0; i < weights.size(); ++i) {
        // The finite test is needed for NaN, since NaN < 0.0 is false; -0.0 passes both tests.
        if (!std::isfinite(data[i]) || data[i] < 0.0) {
            throw py::value_error("edge_weight['" + key + "'] has " + repr_of(py::float_(data[i])) +
                                  " at position " + std::to_string(i) +
                                  ": weights must be finite and at least 0.");
        }
    }
}

// Per key, the row length of the key's last entry (the arrays a key samples from).
std::unordered_map<std::string, int64_t> row_sizes(const std::vector<EdgeType> &edge_types,
                                                   const GraphArrays &arrays) {
    std::unordered_map<std::string, int64_t> sizes;
    for (size_t e = 0; e < edge_types.size(); ++e) {
        // Assignment overwrites, so if two entries share a key and have rows of 5 and 3 edges, the
        // key's size ends as 3.
        sizes[edge_type_key(edge_types[e])] = arrays.row[e].size();
    }
    return sizes;
}

// Maps each key of one dictionary to its checked data; None gives an empty map, so later lookups
// find nothing.
template <typename T>
std::unordered_map<std::string, const T *> read_dict(
    const py::object &argument, const char *name, const char *dtype,
    const std::unordered_map<std::string, int64_t> &sizes, std::vector<py::object> &owners) {
    std::unordered_map<std::string, const T *> out;
    if (argument.is_none()) {
        return out;
    }
    if (!py::isinstance<py::dict>(argument)) {
        throw py::type_error(std::string(name) + " must be a dict keyed as row is, or None, not " +
                             std::string(py::str(argument.get_type().attr("__name__"))) + ".");
    }
    for (const auto &item : py::reinterpret_borrow<py::dict>(argument)) {
        if (!py::isinstance<py::str>(item.first)) {
            throw py::type_error(std::string(name) + " has the key " + repr_of(item.first) +
                                 ": its keys are edge type keys (str).");
        }
        const auto key = item.first.cast<std::string>();
        const auto size = sizes.find(key);
        if (size == sizes.end()) {
            throw py::value_error(std::string(name) + " has the key '" + key +
                                  "', which is no edge type's key.");
        }
        py::array_t<T, py::array::c_style> array =
            read_edge_array<T>(item.second, name, key, dtype, size->second);
        // Compiled only for double, because check_weights does not accept an int64 array.
        if constexpr (std::is_same_v<T, double>) {
            check_weights(array, key);
        }
        out[key] = array.data();
        // Moving the array hands over its reference, not its buffer, so the pointer stored just
        // above still holds.
        owners.push_back(std::move(array));
    }
    return out;
}

}  // namespace

PythonEdgeExtras read_edge_extras(const std::vector<EdgeType> &edge_types,
                                  const GraphArrays &arrays, const py::object &edge_time,
                                  const py::object &edge_weight) {
    PythonEdgeExtras result;
    const auto sizes = row_sizes(edge_types, arrays);
    // Times are read before weights, so when both arguments are bad the edge_time error is the one
    // raised.
    const auto times = read_dict<int64_t>(edge_time, "edge_time", "int64", sizes, result.owners);
    const auto weights =
        read_dict<double>(edge_weight, "edge_weight", "float64", sizes, result.owners);
    for (const EdgeType &edge_type : edge_types) {
        const std::string key = edge_type_key(edge_type);
        EdgeExtras extras;
        if (const auto t = times.find(key); t != times.end()) {
            extras.edge_time = t->second;
        }
        if (const auto w = weights.find(key); w != weights.end()) {
            extras.edge_weight = w->second;
        }
        // Pushed even when neither key was found, so that extras[e] lines up with edge_types[e].
        result.extras.push_back(extras);
    }
    return result;
}

}  // namespace velmora
