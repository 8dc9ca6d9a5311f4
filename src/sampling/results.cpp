// The six result dictionaries of a sample call.

#include <cstring>

#include "sampler/neighbor_sampler.hpp"
#include "sampling/call_state.hpp"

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

// The same, of one field of every node.
py::array_t<int64_t> to_numpy(const std::vector<NodeRef> &nodes, int64_t NodeRef::*field) {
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

NeighborSampler::SampleResult NeighborSampler::assemble_results() {
    // Keys are inserted in node_types and edge_types order; a repeated name keeps the place
    // of its first occurrence, and its value, which is the same at every occurrence. The edge
    // lists go first: each is let go of as it is converted, so the node arrays are made when
    // the memory held is smallest.
    py::dict edge_counts;
    py::dict rows;
    py::dict cols;
    std::vector<bool> converted(key_count, false);
    for (size_t e = 0; e < edge_types.size(); ++e) {
        const size_t slot = edge_slots[e].key;
        if (converted[slot]) {
            continue;
        }
        converted[slot] = true;
        const py::str key(edge_type_keys[e]);
        // Element 0 of the edge counts is the placeholder that reset_scratch put there.
        edge_counts[key] = to_numpy(num_sampled_edges[slot], /*offset=*/1);
        rows[key] = move_to_numpy(sampled_rows[slot]);
        cols[key] = move_to_numpy(sampled_cols[slot]);
    }
    const CallState &state = *call_state;
    py::dict node_counts;
    py::dict nodes;
    py::dict batch;
    for (size_t i = 0; i < node_types.size(); ++i) {
        const size_t slot = node_type_slot[i];
        const py::str name(node_types[i]);
        nodes[name] = to_numpy(state.local_nodes[slot], &NodeRef::node);
        node_counts[name] = to_numpy(num_sampled_nodes[slot]);
        batch[name] = to_numpy(state.local_nodes[slot], &NodeRef::batch);
    }
    release_scratch();
    return SampleResult{rows, cols, nodes, batch, node_counts, edge_counts};
}

}  // namespace velmora
