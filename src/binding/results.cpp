// The six result dictionaries of a sample call.

#include "binding/results.hpp"

#include <cstring>

#include <pybind11/numpy.h>

namespace velmora {

namespace {

// A fresh, writable, C-contiguous int64 array holding a copy of values.
py::array_t<int64_t> to_numpy(const Int64List &values) {
    const size_t n = values.size();
    py::array_t<int64_t> array(static_cast<py::ssize_t>(n));
    if (n > 0) {
        std::memcpy(array.mutable_data(), values.data(), n * sizeof(int64_t));
    }
    return array;
}

// The same, of one field of every node.
py::array_t<int64_t> to_numpy(const NodeList &nodes, int64_t NodeRef::*field) {
    py::array_t<int64_t> array(static_cast<py::ssize_t>(nodes.size()));
    int64_t *out = array.mutable_data();
    for (const NodeRef &node : nodes) {
        *out++ = node.*field;
    }
    return array;
}

// Converted and then let go of at once, so that a list and its copy are both held for one list
// at a time, never for the whole result.
py::array_t<int64_t> move_to_numpy(Int64List &values) {
    py::array_t<int64_t> array = to_numpy(values);
    Int64List().swap(values);
    return array;
}

}  // namespace

PythonResult to_python(const NeighborSampler &sampler, SampleResults &result) {
    // Keys are inserted in node_types and edge_types order; a repeated name keeps the place
    // of its first occurrence, and its value, which is the same at every occurrence. The edge
    // lists go first: each is let go of as it is converted, so the node arrays are made when
    // the memory held is smallest.
    const std::vector<std::string> &edge_type_keys = sampler.edge_keys();
    py::dict edge_counts;
    py::dict rows;
    py::dict cols;
    std::vector<bool> converted(result.sampled_rows.size(), false);
    for (size_t e = 0; e < edge_type_keys.size(); ++e) {
        const size_t slot = sampler.edge_result_slot(e);
        if (converted[slot]) {
            continue;
        }
        converted[slot] = true;
        const py::str key(edge_type_keys[e]);
        edge_counts[key] = to_numpy(result.num_sampled_edges[slot]);
        rows[key] = move_to_numpy(result.sampled_rows[slot]);
        cols[key] = move_to_numpy(result.sampled_cols[slot]);
    }
    const std::vector<std::string> &node_types = sampler.node_type_names();
    py::dict node_counts;
    py::dict nodes;
    py::dict batch;
    for (size_t i = 0; i < node_types.size(); ++i) {
        const size_t slot = sampler.node_result_slot(i);
        const py::str name(node_types[i]);
        nodes[name] = to_numpy(result.nodes[slot], &NodeRef::node);
        node_counts[name] = to_numpy(result.num_sampled_nodes[slot]);
        batch[name] = to_numpy(result.nodes[slot], &NodeRef::batch);
    }
    return PythonResult{rows, cols, nodes, batch, node_counts, edge_counts};
}

}  // namespace velmora
