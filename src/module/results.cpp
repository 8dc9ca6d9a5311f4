// The six result dictionaries of a sample call.

#include "module/results.hpp"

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

}  // namespace

PythonResult to_python(const NeighborSampler &sampler, SampleResults &result) {
    // Keys are inserted in node_types and edge_types order; a repeated name keeps the place
    // of its first occurrence.
    const std::vector<std::string> &node_types = sampler.node_type_names();
    py::dict node_counts;
    py::dict nodes;
    py::dict batch;
    for (size_t i = 0; i < node_types.size(); ++i) {
        const size_t slot = sampler.node_result_slot(i);
        const py::str name(node_types[i]);
        nodes[name] = to_numpy(result.sampled_nodes[slot]);
        node_counts[name] = to_numpy(result.num_sampled_nodes[slot]);
        batch[name] = to_numpy(result.sampled_batch[slot]);
    }
    const std::vector<std::string> &edge_type_keys = sampler.edge_keys();
    py::dict edge_counts;
    py::dict rows;
    py::dict cols;
    for (size_t e = 0; e < edge_type_keys.size(); ++e) {
        const size_t slot = sampler.edge_result_slot(e);
        const py::str key(edge_type_keys[e]);
        edge_counts[key] = to_numpy(result.num_sampled_edges[slot]);
        rows[key] = to_numpy(result.sampled_rows[slot]);
        cols[key] = to_numpy(result.sampled_cols[slot]);
    }
    return PythonResult{rows, cols, nodes, batch, node_counts, edge_counts};
}

}  // namespace velmora
