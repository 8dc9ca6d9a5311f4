// The six result dictionaries of a sample call.

#include <cstring>

#include "sampler/neighbor_sampler.hpp"

namespace velmora {

namespace {

// A fresh, writable, C-contiguous int64 array holding a copy of values[offset:].
py::array_t<int64_t> to_numpy(const Int64List &values, size_t offset = 0) {
    const size_t n = values.size() > offset ? values.size() - offset : 0;
    py::array_t<int64_t> array(static_cast<py::ssize_t>(n));
    if (n > 0) {
        std::memcpy(array.mutable_data(), values.data() + offset, n * sizeof(int64_t));
    }
    return array;
}

}  // namespace

NeighborSampler::SampleResult NeighborSampler::assemble_results() {
    // Keys are inserted in node_types and edge_types order; a repeated name keeps the place
    // of its first occurrence.
    py::dict node_counts;
    py::dict nodes;
    py::dict batch;
    for (size_t i = 0; i < node_types.size(); ++i) {
        const size_t slot = node_type_slot[i];
        const py::str name(node_types[i]);
        nodes[name] = to_numpy(sampled_nodes[slot]);
        node_counts[name] = to_numpy(num_sampled_nodes[slot]);
        batch[name] = to_numpy(sampled_batch[slot]);
    }
    py::dict edge_counts;
    py::dict rows;
    py::dict cols;
    for (size_t e = 0; e < edge_types.size(); ++e) {
        const size_t slot = edge_slots[e].key;
        const py::str key(edge_type_keys[e]);
        // Element 0 of the edge counts is the placeholder that reset_scratch put there.
        edge_counts[key] = to_numpy(num_sampled_edges[slot], /*offset=*/1);
        rows[key] = to_numpy(sampled_rows[slot]);
        cols[key] = to_numpy(sampled_cols[slot]);
    }
    release_scratch();
    return SampleResult{rows, cols, nodes, batch, node_counts, edge_counts};
}

}  // namespace velmora
