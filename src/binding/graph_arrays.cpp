#include "binding/graph_arrays.hpp"

#include <unordered_map>

#include "binding/python_values.hpp"

namespace velmora {

namespace {

// A view of dictionary[key]. The value is checked again as it is read, because a dict subclass
// may return something else than what the earlier check saw.
Int64View view_of(const py::dict &dictionary, const std::string &key, const std::string &name,
                  std::vector<py::object> &owners) {
    const py::array array = to_array(dictionary[py::str(key)]);
    check_array(array, "Type '" + key + "' in " + name, /*ndim=*/1, /*check_dtype=*/true);
    owners.emplace_back();
    return int64_view(array, owners.back());
}

}  // namespace

PythonGraph read_graph(const std::vector<std::string> &node_types,
                       const std::vector<EdgeType> &edge_types, const py::dict &colptr_,
                       const py::dict &row_, const py::object &node_time) {
    const py::dict node_time_ = py::isinstance<py::dict>(node_time)
                                    ? py::reinterpret_borrow<py::dict>(node_time)
                                    : py::dict(node_time);
    // The names that the dictionaries may hold, looked up in time independent of their number.
    std::vector<std::string> edge_type_keys;
    edge_type_keys.reserve(edge_types.size());
    std::unordered_map<std::string, size_t> key_names;
    for (const EdgeType &edge_type : edge_types) {
        edge_type_keys.push_back(edge_type_key(edge_type));
        key_names.try_emplace(edge_type_keys.back(), key_names.size());
    }
    std::unordered_map<std::string, size_t> node_type_names;
    for (const std::string &name : node_types) {
        node_type_names.try_emplace(name, node_type_names.size());
    }

    // Names, ranks and dtypes of the three dictionaries, before any data is read.
    check_typed_dict(colptr_, "colptr", key_names, /*ndim=*/1, /*check_dtype=*/true);
    check_typed_dict(row_, "row", key_names, /*ndim=*/1, /*check_dtype=*/true);
    PythonGraph graph;
    GraphArrays &arrays = graph.arrays;
    arrays.is_temporal = !node_time_.empty();
    check_typed_dict(node_time_, "node_time", node_type_names, /*ndim=*/1, /*check_dtype=*/true);

    // A view of colptr and row for every edge type; a missing key raises KeyError.
    arrays.colptr.reserve(edge_types.size());
    arrays.row.reserve(edge_types.size());
    for (size_t e = 0; e < edge_types.size(); ++e) {
        arrays.colptr.push_back(view_of(colptr_, edge_type_keys[e], "colptr", graph.owners));
        arrays.row.push_back(view_of(row_, edge_type_keys[e], "row", graph.owners));
    }

    // Node times for the node types that the dictionary names.
    arrays.node_time.resize(node_types.size());
    for (size_t i = 0; i < node_types.size(); ++i) {
        if (node_time_.contains(py::str(node_types[i]))) {
            arrays.node_time[i] = view_of(node_time_, node_types[i], "node_time", graph.owners);
        }
    }
    return graph;
}

}  // namespace velmora
