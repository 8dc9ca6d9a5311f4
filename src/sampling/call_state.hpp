#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "sampler/local_index_map.hpp"
#include "sampler/neighbor_sampler.hpp"
#include "sampling/floyd_marks.hpp"

namespace velmora {

// The working state of one sample call; it lives on the call's stack and dies with it.
struct CallState {
    std::vector<std::vector<NodeRef>> local_nodes;      // per node type slot
    std::vector<LocalIndexMap> local_index_maps;        // per node type slot
    std::vector<std::pair<int64_t, int64_t>> frontier_ranges;  // per registered slot
    std::vector<int64_t> seed_times;                    // by batch; empty: no reference times
    uint64_t num_hops = 0;
    FloydMarks marks;  // reused across draws
};

// What one hop reads from Python for one edge type, before its frontier loop.
struct NeighborSampler::HopParameters {
    bool is_window = false;
    int64_t fan_out = 0;                   // count-based
    std::optional<int64_t> start_offset;   // window; none: no lower bound
    int64_t end_offset = 0;                // window
};

// An edge type resolved to plain pointers for the frontier loop.
struct EdgeCursor {
    const std::string *key;
    const int64_t *row;
    int64_t row_size;
    std::vector<int64_t> *rows;   // sampled_rows of the key
    std::vector<int64_t> *cols;   // sampled_cols of the key
    int64_t *edge_count;          // last element of num_sampled_edges of the key
    FloydMarks *marks;
};

}  // namespace velmora
