#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "call/floyd_marks.hpp"
#include "call/local_index_map.hpp"
#include "call/time_window.hpp"
#include "graph/int64_list.hpp"

namespace velmora {

// Frontier nodes located ahead of recording them, so that the cache misses of their reads
// overlap; and an upper limit on the positions a chunk of random draws buffers.
constexpr int64_t kChunk = 64;
constexpr size_t kMaxPlannedPositions = 4096;

// A frontier node whose neighbourhood (or window, or drawn positions) has been located.
struct PlannedNode {
    NodeRef frontier;
    int64_t local;  // its local index in the destination type
    int64_t first;  // the stretch [first, last) of row positions to consider
    int64_t last;
    int64_t positions;      // random draw: offset of its positions in the buffer, else -1;
                            // window: -1 when its bounds alone leave it empty, else 0
    int64_t num_positions;  // random draw: how many
};

// Memory kept from call to call: a list whose call used less than a quarter of it (`most_used`
// elements at its largest) lets go of it, else it is emptied and keeps its room.
template <typename List>
void trim_kept(List &values, size_t most_used) {
    if (values.capacity() > 4 * most_used + 1024) {
        List().swap(values);
    }
    values.clear();
}

// `count` empty lists, each keeping the room it had: lists that a caller keeps from call to
// call, such as the edge ids.
inline void clear_lists(std::vector<Int64List> &lists, size_t count) {
    lists.resize(count);
    for (Int64List &list : lists) {
        list.clear();
    }
}

// The end of a hop, in every loop: each registered type's frontier (its stretch of `nodes`, per
// node type slot) moves on to the nodes first reached in the hop, whose count is the hop's.
inline void move_frontiers(const std::vector<size_t> &registered_slots,
                           const std::vector<NodeList> &nodes,
                           std::vector<std::pair<int64_t, int64_t>> &frontier_ranges,
                           std::vector<Int64List> &num_sampled_nodes) {
    for (const size_t slot : registered_slots) {
        auto &[begin, end] = frontier_ranges[slot];
        const auto n = static_cast<int64_t>(nodes[slot].size());
        num_sampled_nodes[slot].push_back(n - end);
        begin = end;
        end = n;
    }
}

// The results and working state of a sample call (SampleCall). Their contents live for one
// call; the working state's memory is kept by the sampler from call to call (memory given back
// at the end of every call comes back as fresh pages, a page fault each, in the next), and let
// go of when it is far larger than what the last call used.
class CallStop;

struct CallState {
    // The result counts and edges, indexed by slot: the node counts by registered node type
    // slot (the seeds, then one count per hop), the others by edge type key slot (one count per
    // hop; the local indices at both ends of every edge, in sampling order). Empty between
    // calls. The sampled nodes and their batches are the node lists below.
    std::vector<Int64List> num_sampled_nodes;
    std::vector<Int64List> num_sampled_edges;
    std::vector<Int64List> sampled_cols;
    std::vector<Int64List> sampled_rows;

    // Per node type slot, the nodes reached in local-index order (seeds first): the frontier
    // of every hop is a stretch of it, and at the end it is the node result.
    std::vector<NodeList> local_nodes;
    std::vector<LocalIndexMap> local_index_maps;               // per node type slot
    std::vector<std::pair<int64_t, int64_t>> frontier_ranges;  // per registered slot
    std::vector<int64_t> seed_times;  // by batch; empty: no reference times
    uint64_t num_hops = 0;
    LocalIndexArena arena;           // the tables of local_index_maps
    FloydMarks marks;                // reused across draws
    std::vector<int64_t> positions;  // drawn row positions, reused across draws
    PlannedNode plan[kChunk];
    TimeSearch searches[kChunk];
    // The sizes of the last successful call's edge results, per edge type slot.
    std::vector<size_t> edge_result_sizes;
    // Per edge type slot, the row position of every sampled edge, in the order of its sampled
    // rows; null: not asked for (the module never asks). The caller's lists, for one call.
    std::vector<Int64List> *edge_ids = nullptr;
    // How the running call stops at its request's asking; null: it never does. For one call.
    CallStop *stop = nullptr;

    // Empty state for a call over `num_slots` node type slots, `registered` of them named by
    // node_types. The maps are started by the seed placement.
    void begin(size_t num_slots, size_t registered) {
        local_nodes.resize(num_slots);
        for (auto &nodes : local_nodes) {
            nodes.clear();
        }
        local_index_maps.resize(num_slots);
        frontier_ranges.assign(registered, {0, 0});
        seed_times.clear();
        num_hops = 0;
        positions.clear();
        arena.rewind();
    }

    // Empty result lists for a call over `registered` node type slots and `key_count` edge
    // type key slots.
    void reset_results(size_t registered, size_t key_count) {
        num_sampled_nodes.assign(registered, Int64List{0});
        num_sampled_edges.assign(key_count, {});
        sampled_cols.assign(key_count, {});
        sampled_rows.assign(key_count, {});
    }

    // A call that ends, successful or not, leaves no results behind.
    void release_results() {
        for (auto *lists : {&num_sampled_nodes, &num_sampled_edges, &sampled_cols, &sampled_rows}) {
            std::vector<Int64List>().swap(*lists);
        }
    }

    // At the end of a call, successful or not: nothing of it stays but memory in proportion to
    // what it used.
    void end() {
        for (auto &nodes : local_nodes) {
            trim(nodes);
        }
        for (auto &map : local_index_maps) {
            map.trim();
        }
        trim(seed_times);
        trim(positions);
        marks.trim();
        arena.trim();
        if (edge_ids) {
            for (auto &ids : *edge_ids) {
                trim(ids);
            }
            edge_ids = nullptr;
        }
    }

private:
    template <typename List>
    static void trim(List &values) {
        trim_kept(values, values.size());
    }
};

// How one hop cuts the neighbourhoods of one edge type.
enum class CutMode {
    kNone,    // no reference times: all neighbours, or k at random
    kLatest,  // k of those not later than the seed's time (which k: TemporalStrategy)
    kWindow,  // those in (seed time + start offset, seed time + end offset]
};

// How a count-based hop with reference times picks k of the neighbours not later than the
// seed's time: the latest k, or k drawn uniformly (Floyd's draw over that stretch).
enum class TemporalStrategy { kLast, kUniform };

struct Cut {
    CutMode mode;
    int64_t fan_out;
    std::optional<int64_t> start_offset;
    int64_t end_offset;
    const int64_t *seed_times;  // by batch
};

// The arrays of the edge type a hop expands, and the names its errors give: what both frontier
// loops read while they locate neighbourhoods.
struct EdgeArrays {
    const std::string *key;
    const std::string *source_name;
    const std::string *destination_name;
    const int64_t *colptr;
    int64_t colptr_size;
    const int64_t *row;
    int64_t row_size;
    const int64_t *times;  // node times of the source type; null without
    int64_t num_times;
};

// An edge type of one hop resolved to plain pointers for the single-threaded frontier loop.
struct EdgeCursor : EdgeArrays {
    const NodeList *frontier_nodes;  // local_nodes of the destination type
    LocalIndexMap *map;              // of the source type
    NodeList *source_nodes;          // local_nodes of the source type
    Int64List *rows;                 // sampled_rows of the key
    Int64List *cols;                 // sampled_cols of the key
    int64_t *edge_count;             // last element of num_sampled_edges of the key
    Int64List *ids;                  // the key's edge ids; null: not kept
};

}  // namespace velmora
