#pragma once

// Locating a chunk of frontier nodes, and the checks of what was located: the steps that the
// single-threaded frontier loop (frontier_loop.cpp) and the threaded ones (threads/) share,
// so that all of them refuse the same nodes with the same errors and cut the same stretches.

#include <algorithm>
#include <cstdint>

#include "call/call_state.hpp"
#include "call/errors.hpp"
#include "call/local_index_map.hpp"
#include "call/read_once.hpp"
#include "call/time_window.hpp"

namespace velmora {

// Checked reads. A value read from a graph array that indexes memory is read once (read_once),
// checked, and used as checked: the caller may write the array meanwhile. Node ids of the
// frontier are the sampler's own copies; positions come from checked colptr entries.

// The time of the neighbour at position p; its id is checked against node_time first.
inline int64_t checked_time(const EdgeArrays &edge, int64_t p) {
    const int64_t w = read_once(edge.row + p);
    if (static_cast<uint64_t>(w) >= static_cast<uint64_t>(edge.num_times)) {
        throw_row_outside_node_time(*edge.key, *edge.source_name, p, w, edge.num_times);
    }
    return edge.times[w];
}

// The error of a time search that probes a neighbour without a time: the probe it stopped at,
// with the id it read there.
[[noreturn]] inline void throw_search_outside_node_time(const EdgeArrays &edge,
                                                        const TimeSearch &search) {
    throw_row_outside_node_time(*edge.key, *edge.source_name, search.first + search.count / 2,
                                search.probe, edge.num_times);
}

// Every taken neighbour of a temporal stretch must have a time, also the unprobed ones. The ids
// checked here index nothing: the record reads them again as node ids, which index memory only
// after the checks of a later hop.
inline void check_times_exist(const EdgeArrays &edge, int64_t first, int64_t last) {
    for (int64_t p = first; p < last; ++p) {
        const int64_t w = edge.row[p];
        if (static_cast<uint64_t>(w) >= static_cast<uint64_t>(edge.num_times)) {
            throw_row_outside_node_time(*edge.key, *edge.source_name, p, w, edge.num_times);
        }
    }
}

// The sortedness check of a located temporal stretch [first, last): its endpoints have times,
// the first no later than the last.
inline void check_stretch_ends(const EdgeArrays &edge, int64_t first, int64_t last) {
    if (last - first > 1 && checked_time(edge, first) > checked_time(edge, last - 1)) {
        throw_unsorted_neighborhood();
    }
}

// The checks of a located temporal stretch [first, last), in this order: its endpoints' times
// (the sortedness check), then, with `keep` > 0, the cut to its `keep` latest neighbours, then
// a time for every neighbour that remains. Returns where the remaining stretch begins.
inline int64_t cut_stretch(const EdgeArrays &edge, int64_t keep, int64_t first, int64_t last) {
    check_stretch_ends(edge, first, last);
    if (keep > 0) {
        first = std::max(first, last - keep);
    }
    if (first != last) {
        check_times_exist(edge, first, last);
    }
    return first;
}

// Every drawn neighbour of a uniform draw must have a time; the error names the first
// position of the stretch that lacks one, as the check of a stretch taken whole does.
inline void check_drawn(const EdgeArrays &edge, const int64_t *chosen, int64_t k) {
    int64_t bad = -1;
    int64_t bad_id = 0;  // as read: the caller may write row meanwhile
    for (int64_t q = 0; q < k; ++q) {
        const int64_t w = read_once(edge.row + chosen[q]);
        if (static_cast<uint64_t>(w) >= static_cast<uint64_t>(edge.num_times) &&
            (bad < 0 || chosen[q] < bad)) {
            bad = chosen[q];
            bad_id = w;
        }
    }
    if (bad >= 0) {
        throw_row_outside_node_time(*edge.key, *edge.source_name, bad, bad_id, edge.num_times);
    }
}

inline void prefetch_colptr(const EdgeArrays &edge, const NodeRef *nodes, int64_t first,
                            int64_t last) {
    for (int64_t j = first; j < last; ++j) {
        const int64_t v = nodes[j].node;
        if (static_cast<uint64_t>(v) < static_cast<uint64_t>(edge.colptr_size)) {
            __builtin_prefetch(edge.colptr + v);
        }
    }
}

// The window of every planned node, as [first, last) of its plan entry; a node whose window is
// empty by its bounds alone gets positions = -1, and takes nothing. Returns the number of nodes
// located before the first one whose search meets a neighbour without a time.
inline int64_t locate_windows(const EdgeArrays &edge, const Cut &cut, PlannedNode *plan,
                              TimeSearch *searches, int64_t n) {
    // Lower bounds first: a lower search can fail even where the upper bound makes the window
    // empty, and a node's lower search comes before its upper one.
    for (int64_t g = 0; g < n; ++g) {
        PlannedNode &node = plan[g];
        TimeSearch &search = searches[g];
        search.count = 0;
        if (node.first == node.last) {
            continue;  // positions stays -1: nothing to take
        }
        const int64_t seed_time = cut.seed_times[static_cast<size_t>(node.frontier.batch)];
        node.positions = 0;
        search.first = node.first;
        if (cut.start_offset) {
            const TimeBound lower = add_offset(seed_time, *cut.start_offset);
            if (lower.above) {
                node.positions = -1;
                continue;
            }
            if (!lower.below) {
                search = TimeSearch{node.first, node.last - node.first, lower.value, 0};
            }
        }
    }
    n = interleaved_upper_bounds(searches, n, edge.row, edge.times, edge.num_times);
    for (int64_t g = 0; g < n; ++g) {
        PlannedNode &node = plan[g];
        TimeSearch &search = searches[g];
        const int64_t p = search.first;
        search.count = 0;
        if (node.positions < 0) {
            continue;
        }
        const int64_t seed_time = cut.seed_times[static_cast<size_t>(node.frontier.batch)];
        const TimeBound upper = add_offset(seed_time, cut.end_offset);
        if (upper.below) {
            node.positions = -1;
            continue;
        }
        search.first = p;
        if (!upper.above) {
            search = TimeSearch{p, node.last - p, upper.value, 0};
        } else {
            search.first = node.last;
        }
        node.first = p;
    }
    n = interleaved_upper_bounds(searches, n, edge.row, edge.times, edge.num_times);
    for (int64_t g = 0; g < n; ++g) {
        if (plan[g].positions >= 0) {
            plan[g].last = searches[g].first;
        }
    }
    return n;
}

// Locates the neighbourhoods of the frontier nodes [first, last) of `nodes` into plan[0, n):
// every neighbourhood of a chunk is located before any of it is recorded, so that the cache
// misses of a chunk's reads overlap instead of following one another. For a random draw
// (no reference times, 0 <= k < degree), draw(plan entry, start, degree) is called in frontier
// order; it returns false to end the chunk after that node.
//
// Returns n, the number of nodes located: a node that a check refuses (a node id outside
// colptr, an invalid colptr stretch, a time search that probes a neighbour without a time) ends
// the chunk before it, and raises its error when it is the chunk's first, so that a caller that
// goes on with the next chunk from first + n fails at the first refused node in frontier order,
// with everything before it located. The checks of the located stretches themselves
// (cut_stretch) are the caller's, in frontier order. Windows leave positions = -1 where their
// bounds alone leave them empty; every other entry has positions = -1 and num_positions = 0
// unless the draw set them.
template <typename Draw>
[[gnu::always_inline]] inline int64_t locate_chunk(const EdgeArrays &edge, const Cut &cut,
                                                   const NodeRef *nodes, int64_t first,
                                                   int64_t last, int64_t frontier_end,
                                                   PlannedNode *plan, TimeSearch *searches,
                                                   Draw &&draw) {
    const int64_t num_columns = edge.colptr_size - 1;
    const int64_t *row_ids = edge.row;
    // In locals, so that they stay in registers: the writes to the plan could alias the cut.
    const CutMode mode = cut.mode;
    const int64_t fan_out = cut.fan_out;

    // 1. Locate every neighbourhood, up to the first node that a check refuses.
    int64_t n = 0;
    for (int64_t j = first; j < last; ++j) {
        if (j + kChunk < frontier_end) {
            const int64_t ahead = nodes[j + kChunk].node;
            if (static_cast<uint64_t>(ahead) < static_cast<uint64_t>(edge.colptr_size)) {
                __builtin_prefetch(edge.colptr + ahead);
            }
        }
        const NodeRef frontier = nodes[j];
        const int64_t v = frontier.node;
        if (static_cast<uint64_t>(v) >= static_cast<uint64_t>(num_columns) || num_columns < 0) {
            if (n == 0) {
                throw_node_outside_colptr(*edge.key, *edge.destination_name, v, edge.colptr_size);
            }
            break;
        }
        const int64_t start = read_once(edge.colptr + v);
        const int64_t stop = read_once(edge.colptr + v + 1);
        if (start < 0 || start > stop || stop > edge.row_size) {
            if (n == 0) {
                throw_invalid_neighborhood(*edge.key, v, start, stop, edge.row_size);
            }
            break;
        }
        PlannedNode &node = plan[n];
        node = PlannedNode{frontier, j, start, stop, -1, 0};
        searches[n] = TimeSearch{start, 0, 0, 0};
        ++n;
        if (start == stop) {
            continue;
        }
        const int64_t degree = stop - start;
        if (mode != CutMode::kNone) {
            // The first probe of the time search, and the first neighbour (the sortedness check).
            __builtin_prefetch(row_ids + start);
            __builtin_prefetch(row_ids + start + degree / 2);
            searches[n - 1] = TimeSearch{start, degree, 0, 0};
            continue;
        }
        if (fan_out < 0 || fan_out >= degree) {
            __builtin_prefetch(row_ids + start);
            __builtin_prefetch(row_ids + stop - 1);
            continue;
        }
        if (!draw(node, start, degree)) {
            break;
        }
    }

    // 2. The time searches, interleaved across the chunk. A search that probes a neighbour
    // without a time ends the chunk before its node, and raises its error when it is the first.
    const int64_t planned = n;
    if (mode == CutMode::kLatest) {
        for (int64_t g = 0; g < n; ++g) {
            searches[g].limit = cut.seed_times[static_cast<size_t>(plan[g].frontier.batch)];
        }
        n = interleaved_upper_bounds(searches, n, row_ids, edge.times, edge.num_times);
        for (int64_t g = 0; g < n; ++g) {
            plan[g].last = plan[g].first == plan[g].last ? plan[g].first : searches[g].first;
        }
    } else if (mode == CutMode::kWindow) {
        n = locate_windows(edge, cut, plan, searches, n);
    }
    if (n == 0 && planned > 0) {
        throw_search_outside_node_time(edge, searches[0]);
    }
    if (mode != CutMode::kNone) {
        // The times of the first taken neighbour and of the last, compared by the sortedness check.
        for (int64_t g = 0; g < n; ++g) {
            if (plan[g].last - plan[g].first > 1) {
                const int64_t w = row_ids[plan[g].first];
                if (static_cast<uint64_t>(w) < static_cast<uint64_t>(edge.num_times)) {
                    __builtin_prefetch(edge.times + w);
                }
            }
        }
    }
    return n;
}

}  // namespace velmora
