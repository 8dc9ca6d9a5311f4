#pragma once

// The picks of one pass (a hop of one edge type) of the sampling modes, a chunk of frontier
// nodes at a time: each node located, its neighbourhood cut (a block of nodes interleaved) and
// picked by its mode's policy, with every check in frontier order. A chunk's picks touch only
// the chunk and read the graph, so that any thread may take any chunk; the record, which
// numbers the nodes picked, follows one chunk after another in frontier order (mode_call.cpp).

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <vector>

#include "call/errors.hpp"
#include "call/read_once.hpp"
#include "modes/draw_stream.hpp"
#include "modes/mode_call.hpp"
#include "modes/neighbor_pick.hpp"
#include "modes/neighborhood.hpp"
#include "modes/time_cut.hpp"

namespace velmora {

// Frontier nodes per chunk: the unit of a pass's work that a thread takes, and the unit in
// which the record follows the picks.
constexpr int64_t kChunkNodes = 128;
// Frontier nodes whose cuts run interleaved (time_cut.hpp).
constexpr int64_t kBlockNodes = 64;
// Ids of a taken stretch fetched ahead of the record: the first four cache lines.
constexpr int64_t kPrefetchedIds = 32;

// One hop of one edge type.
struct ModeCall::Pass {
    const ModeEdge *edge;
    size_t index;  // of the edge type entry
    uint64_t hop;
    TimeCut cut;
    PickRule rule;
    int64_t begin;  // the frontier: [begin, end) of the destination type's nodes
    int64_t end;
    bool checks_times;  // node times are read: every taken neighbour must have one
    // The destination type's nodes, read through the list at every block: in a pass from a type
    // to itself on one thread, each chunk is recorded before the next is picked, and the
    // record's new nodes may move the list (they never change its frontier's entries).
    const NodeList *frontier;
    uint64_t call_key;  // the key of every draw stream of the call
};

// The picks of a chunk of frontier nodes, in frontier order: the positions of every node
// located, and where each node's end; the error of the node that ended the chunk, if any.
struct ModeState::Chunk {
    Int64List positions;
    Int64List ids;  // row[p] of every position, read by the task that picked it
    Int64List ends;
    size_t most_positions = 0;  // the most of the current call's passes
    size_t most_ends = 0;
    std::exception_ptr error;
    // The pass whose picks the chunk holds, once they are complete (ModeState::passes), for a
    // record that follows the picks while they run on other threads.
    std::atomic<uint64_t> picked_in{0};
    PickScratch scratch;
    CutNode block[kBlockNodes];
    Bisection searches[kBlockNodes];
};

// The time of the edge at row position p: its own, or its source node's (whose id is checked
// against node_time first).
inline int64_t time_at(const ModeEdge &edge, int64_t p) {
    if (edge.edge_time) {
        return edge.edge_time[p];
    }
    const int64_t w = read_once(edge.row + p);
    if (static_cast<uint64_t>(w) >= static_cast<uint64_t>(edge.num_times)) {
        throw_row_outside_node_time(*edge.key, *edge.source_name, p, w, edge.num_times);
    }
    return edge.times[w];
}

// The sortedness check of a cut stretch: the first time no later than the last.
inline void check_sorted(const ModeEdge &edge, int64_t first, int64_t last) {
    if (last - first > 1 && time_at(edge, first) > time_at(edge, last - 1)) {
        throw_unsorted_neighborhood();
    }
}

// Locates the frontier nodes [first, last) into chunk.block, up to the first one that a check
// refuses (whose error goes to `error`); returns how many it located.
inline int64_t locate_block(const ModeCall::Pass &pass, ModeState::Chunk &chunk, int64_t first,
                            int64_t last, std::exception_ptr &error) {
    const ModeEdge &edge = *pass.edge;
    const NodeRef *frontier = pass.frontier->data();
    const int64_t num_columns = edge.colptr_size - 1;
    const auto prefetch_colptr = [&](int64_t j) {
        const int64_t v = frontier[j].node;
        if (static_cast<uint64_t>(v) < static_cast<uint64_t>(num_columns)) {
            __builtin_prefetch(edge.colptr + v);
        }
    };
    // The first block's colptr entries; then, one node at a time, those of the node a block
    // ahead, which arrive while this block is cut and picked.
    if (first == pass.begin) {
        for (int64_t j = first; j < last; ++j) {
            prefetch_colptr(j);
        }
    }
    const int64_t *times = edge.edge_time ? edge.edge_time : edge.row;
    int64_t n = 0;
    try {
        for (int64_t j = first; j < last; ++j, ++n) {
            if (j + kBlockNodes < pass.end) {
                prefetch_colptr(j + kBlockNodes);
            }
            const NodeRef node = frontier[j];
            const auto [start, stop] = neighborhood_of(edge, node.node);
            CutNode &located = chunk.block[n];  // the rest is the cut's
            located.batch = node.batch;
            located.start = start;
            located.stop = stop;
            if (pass.cut.mode != PassCut::kAll && stop > start) {
                // The cut's first probe, and the first neighbour's time, which the sortedness
                // check compares.
                __builtin_prefetch(times + start + (stop - start) / 2);
                __builtin_prefetch(times + start);
            }
        }
    } catch (...) {
        error = std::current_exception();
    }
    return n;
}

// With the checks of the taken neighbours' times: the id of each, checked against node_time, is
// also what the record reads, so it goes to chunk.ids as it is checked.
inline void check_taken(const ModeEdge &edge, ModeState::Chunk &chunk, size_t from, size_t to) {
    reserve_more(chunk.ids, to - from);
    const int64_t *positions = chunk.positions.data();
    for (size_t q = from; q < to; ++q) {
        const int64_t p = positions[q];
        const int64_t w = read_once(edge.row + p);
        if (static_cast<uint64_t>(w) >= static_cast<uint64_t>(edge.num_times)) {
            throw_row_outside_node_time(*edge.key, *edge.source_name, p, w, edge.num_times);
        }
        chunk.ids.push_back(w);
    }
}

// The pick of a located and cut frontier node at frontier position j, without its checks: a
// pick raises nothing and changes nothing that a check reads, so a block's picks can come
// before its checks, and the row entries of the neighbours drawn, which the checks and the
// record read, are fetched meanwhile. A stretch that its policy takes whole is taken without a
// draw stream (the cut to the latest k takes every stretch whole). A node whose cut failed
// takes nothing; its check raises the error.
template <typename Policy>
inline void pick_node(const ModeCall::Pass &pass, ModeState::Chunk &chunk, const CutNode &node,
                      int64_t j) {
    if (node.failed_position < 0 && node.first < node.last) {
        if (Policy::takes_whole(pass.rule, node.first, node.last)) {
            append_range(chunk.positions, node.first, node.last);
        } else {
            const size_t before = chunk.positions.size();
            DrawStream stream(pass.call_key, pass.hop, pass.index, static_cast<uint64_t>(j));
            Policy::pick(pass.rule, node.first, node.last, stream, chunk.scratch, chunk.positions);
            for (size_t q = before; q < chunk.positions.size(); ++q) {
                __builtin_prefetch(pass.edge->row + chunk.positions[q]);
            }
        }
    }
    chunk.ends.push_back(static_cast<int64_t>(chunk.positions.size()));
}

// The checks of a picked node, in this order: its cut's probes, the ends of its time-sorted
// stretch, then a time for each neighbour it took, positions [from, to) of the chunk.
inline void check_node(const ModeCall::Pass &pass, ModeState::Chunk &chunk, const CutNode &node,
                       size_t from, size_t to) {
    const ModeEdge &edge = *pass.edge;
    if (node.failed_position >= 0) {
        throw_row_outside_node_time(*edge.key, *edge.source_name, node.failed_position,
                                    node.failed_id, edge.num_times);
    }
    check_sorted(edge, node.checked_first, node.checked_last);
    if (pass.checks_times) {
        check_taken(edge, chunk, from, to);
    }
}

// A block of frontier nodes: located, cut (interleaved), picked, then each node's checks in
// frontier order, so that the first node that any check refuses raises its error with every
// node before it picked and checked.
template <typename Policy>
void pick_block(const ModeCall::Pass &pass, ModeState::Chunk &chunk, int64_t first, int64_t last) {
    const ModeEdge &edge = *pass.edge;
    std::exception_ptr error;
    const int64_t n = locate_block(pass, chunk, first, last, error);
    cut_block(edge, pass.cut, chunk.block, chunk.searches, n);
    if (!edge.edge_time && pass.cut.mode != PassCut::kAll) {
        // The node times of the first neighbours, read by the checks below one node after
        // another: fetched for the whole block at once.
        for (int64_t g = 0; g < n; ++g) {
            const CutNode &node = chunk.block[g];
            if (node.checked_last - node.checked_first > 1) {
                const int64_t w = read_once(edge.row + node.checked_first);
                if (static_cast<uint64_t>(w) < static_cast<uint64_t>(edge.num_times)) {
                    __builtin_prefetch(edge.times + w);
                }
            }
        }
    }
    // The record reads the ids of the taken stretches: fetched while the block is picked.
    for (int64_t g = 0; g < n; ++g) {
        const CutNode &node = chunk.block[g];
        const int64_t until = std::min(node.last, node.first + kPrefetchedIds);
        for (int64_t p = node.first; p < until; p += 8) {
            __builtin_prefetch(edge.row + p);
        }
    }
    // A pick that fails (out of memory) comes after the checks that precede it in frontier
    // order: those of the nodes before it, and its own node's but for the times of what it took.
    const size_t first_end = chunk.ends.size();
    size_t from = chunk.positions.size();
    int64_t picked = 0;
    std::exception_ptr pick_error;
    try {
        for (; picked < n; ++picked) {
            pick_node<Policy>(pass, chunk, chunk.block[picked], first + picked);
        }
    } catch (...) {
        pick_error = std::current_exception();
    }
    for (int64_t g = 0; g < picked; ++g) {
        const auto to = static_cast<size_t>(chunk.ends[first_end + static_cast<size_t>(g)]);
        check_node(pass, chunk, chunk.block[g], from, to);
        from = to;
    }
    if (pick_error) {
        check_node(pass, chunk, chunk.block[picked], from, from);
        std::rethrow_exception(pick_error);
    }
    // Without the checks, the ids of the block's picks, read once the block is picked (its
    // lines fetched ahead meanwhile), and on the thread that fetched them rather than by the
    // record, which may run on another core.
    if (!pass.checks_times) {
        reserve_more(chunk.ids, chunk.positions.size() - chunk.ids.size());
        for (size_t q = chunk.ids.size(); q < chunk.positions.size(); ++q) {
            chunk.ids.push_back(read_once(edge.row + chunk.positions[q]));
        }
    }
    if (error) {
        std::rethrow_exception(error);
    }
}

// The picks of the frontier nodes [first, last) into `chunk`, which keeps the error of the
// node that ended them, if any, for the pass to raise in frontier order.
template <typename Policy>
void pick_chunk(const ModeCall::Pass &pass, ModeState::Chunk &chunk, int64_t first, int64_t last) {
    chunk.positions.clear();
    chunk.ids.clear();
    chunk.ends.clear();
    chunk.error = nullptr;
    try {
        for (int64_t block = first; block < last; block += kBlockNodes) {
            pick_block<Policy>(pass, chunk, block, std::min(last, block + kBlockNodes));
        }
    } catch (...) {
        chunk.error = std::current_exception();
    }
    chunk.most_positions = std::max(chunk.most_positions, chunk.positions.size());
    chunk.most_ends = std::max(chunk.most_ends, chunk.ends.size());
}

}  // namespace velmora
