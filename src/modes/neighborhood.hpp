#pragma once

// The one check of a frontier node's neighbourhood, shared by a pass's pick and the induced
// subgraph.

#include <cstdint>

#include "call/errors.hpp"
#include "call/read_once.hpp"
#include "modes/mode_graph.hpp"

namespace velmora {

// The row positions [start, stop) of node v's neighbourhood, checked against colptr and row.
struct Neighborhood {
    int64_t start;
    int64_t stop;
};

inline Neighborhood neighborhood_of(const ModeEdge &edge, int64_t v) {
    const int64_t num_columns = edge.colptr_size - 1;
    if (static_cast<uint64_t>(v) >= static_cast<uint64_t>(num_columns) || num_columns < 0) {
        throw_node_outside_colptr(*edge.key, *edge.destination_name, v, edge.colptr_size);
    }
    const int64_t start = read_once(edge.colptr + v);
    const int64_t stop = read_once(edge.colptr + v + 1);
    if (start < 0 || start > stop || stop > edge.row_size) {
        throw_invalid_neighborhood(*edge.key, v, start, stop, edge.row_size);
    }
    return {start, stop};
}

}  // namespace velmora
