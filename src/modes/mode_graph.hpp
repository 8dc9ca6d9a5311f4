#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "call/call_state.hpp"
#include "graph/edge_type.hpp"
#include "graph/neighbor_sampler.hpp"

namespace velmora {

// One edge type entry as the sampling modes read it: the arrays and names that the engine's
// loops read (EdgeArrays; `times` are the source type's node times, null without), its slots,
// and its per-edge arrays. The arrays are the caller's (the binding keeps them alive); edge
// times and weights are aligned with `row`.
struct ModeEdge : EdgeArrays {
    size_t key_slot;            // edge type key slot
    size_t source;              // node type slot
    size_t destination;         // node type slot; meaningful when `registered`
    bool registered;            // whether node_types names the destination type
    const int64_t *edge_time;   // null: the edge type samples by node time, if any
    const double *edge_weight;  // null: unweighted
};

// The per-edge arrays of one edge type entry, given to the graph by the binding; null where
// there are none. Both are as long as the entry's row (checked by the binding).
struct EdgeExtras {
    const int64_t *edge_time = nullptr;
    const double *edge_weight = nullptr;
};

// The graph of a sampler as its sampling modes read it. Slots are numbered exactly as
// NeighborSampler numbers them (the distinct names of node_types first, then source types that
// it does not name; a key's arrays are its last entry's), so that results go through the same
// result code.
class ModeGraph {
public:
    ModeGraph(const std::vector<std::string> &node_types, const std::vector<EdgeType> &edge_types,
              const GraphArrays &arrays, const std::vector<EdgeExtras> &extras);

    std::vector<std::string> type_names;  // by node type slot
    size_t registered_types = 0;
    std::vector<size_t> node_type_slot;  // per entry of node_types
    std::unordered_map<std::string, size_t> node_type_index;
    std::vector<std::string> edge_type_keys;  // per entry of edge_types
    std::vector<std::string> source_types;    // per entry of edge_types
    std::vector<ModeEdge> edges;              // per entry of edge_types
    size_t key_count = 0;
    std::vector<Int64View> node_time;  // per node type slot
    std::vector<bool> has_node_time;   // per node type slot
    bool is_temporal = false;          // node or edge times given
    bool has_extras = false;           // some edge type has edge times or weights
};

}  // namespace velmora
