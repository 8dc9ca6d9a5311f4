#pragma once

// The state of one pass of the pass-by-pass threaded loop (threaded_pass.cpp runs a pass,
// pass_tasks.cpp holds its tasks): the tasks' lists, the pass's plan, and the check of a
// uniform pass's drawn neighbours.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "call/call_state.hpp"
#include "call/errors.hpp"
#include "call/read_once.hpp"
#include "graph/int64_list.hpp"
#include "threads/parallel_passes.hpp"
#include "threads/parallel_state.hpp"

namespace velmora {

// A node first reached in a pass gets a provisional number, with this bit set, until the pass
// has put every task's new nodes in order; real local indices stay far below it. Provisional
// numbers count up through the call per node type, and each type's `resolved` list gives the
// local index of every number once its pass has ended. A table entry keeps its provisional
// number until a later pass meets it again and looks it up there, so that the end of a pass
// never has to go back to the tables of the nodes it reached.
inline constexpr int64_t kTemporary = int64_t{1} << 62;

// Tasks take provisional numbers from their pass in blocks of this many, so that they rarely
// meet on the pass's counter; the numbers a task leaves unused are a gap in `resolved`.
inline constexpr int64_t kProvisionalBlock = 64;
inline constexpr auto kBlock = static_cast<size_t>(kProvisionalBlock);

// A frontier smaller than this is not worth waking threads for.
inline constexpr int64_t kNodesPerTask = 16;

inline constexpr size_t kTasksPerThread = 4;


// A located node kept for the draws of its pass: what the draws and the record read of it. A
// pass keeps one per frontier node until its draws, 40 bytes each where a PlannedNode takes 56.
struct DrawItem {
    int64_t batch;
    int64_t local;  // in the destination type
    int64_t first;  // the stretch [first, last) of row positions to draw from or take
    int64_t last;
    int64_t num_positions;  // the draws; 0: the whole stretch is taken
};

inline int64_t batch_of(const PlannedNode &item) { return item.frontier.batch; }
inline int64_t batch_of(const DrawItem &item) { return item.batch; }

// Where one run's part of a task ends, in the task's lists.
struct Piece {
    size_t items;
    size_t edges;
    size_t nodes;
    int64_t draws;  // cumulative
};

struct alignas(kCacheLine) ParallelPasses::Task {
    int64_t batch_begin = 0;
    int64_t batch_end = 0;
    std::vector<DrawItem> items;  // located nodes, when the pass draws
    std::vector<Piece> pieces;    // one per run
    Int64List rows;
    Int64List cols;
    Int64List ids;
    NodeList nodes;  // new nodes, in the order reached
    // The blocks of provisional numbers the task took in this pass, in order. Its new nodes
    // use them up one number each, in the order reached, so that its k-th new node has number
    // blocks[k / kProvisionalBlock] + k % kProvisionalBlock: a list of 8 bytes per 64 new nodes
    // instead of 8 per node.
    Int64List blocks;
    int64_t next_provisional = 0;  // the task's current block of numbers: [next, end)
    int64_t end_provisional = 0;
    std::exception_ptr error;  // the first refused node's error, at frontier position
    int64_t error_at = std::numeric_limits<int64_t>::max();
    int64_t error_draws = 0;  // a refused draw: the pass's stream numbers before its node

    // The largest sizes of the lists in this call, for what end() keeps.
    size_t most_items = 0;
    size_t most_edges = 0;
    size_t most_nodes = 0;

    void clear() {
        note_sizes();
        items.clear();
        pieces.clear();
        rows.clear();
        cols.clear();
        ids.clear();
        nodes.clear();
        blocks.clear();
        next_provisional = end_provisional = 0;  // a block of an earlier pass is not this one's
        error = nullptr;
        error_at = std::numeric_limits<int64_t>::max();
    }

    // At the end of a call: the room of its largest pass stays for the next call, unless that
    // is less than a quarter of what the lists hold (a large call followed by small ones).
    void end() {
        note_sizes();
        trim_kept(items, most_items);
        trim_kept(pieces, pieces.size());
        trim_kept(rows, most_edges);
        trim_kept(cols, most_edges);
        trim_kept(ids, most_edges);
        trim_kept(nodes, most_nodes);
        trim_kept(blocks, most_nodes / kBlock + 1);
        most_items = most_edges = most_nodes = 0;
        error = nullptr;
    }

    size_t bytes() const {
        return items.capacity() * sizeof(DrawItem) + pieces.capacity() * sizeof(Piece) +
               (rows.capacity() + cols.capacity() + ids.capacity() + blocks.capacity()) *
                   sizeof(int64_t) +
               nodes.capacity() * sizeof(NodeRef);
    }

private:
    void note_sizes() {
        most_items = std::max(most_items, items.size());
        most_edges = std::max({most_edges, rows.size(), ids.size()});
        most_nodes = std::max(most_nodes, nodes.size());
    }
};

struct ParallelPasses::Pass {
    EdgeArrays edge;
    Cut cut;
    bool uniform;  // count-based with times, drawn instead of the latest
    bool draws;    // the generator is read: locate all, then draw and record
    bool record_ids;
    const NodeRef *frontier;
    // The seeds, when the source type is the entity type: batch b's seed, local index b, is
    // the b-th node of its list. Null for other types.
    const NodeRef *seeds;
    // Provisional numbers: those below `provisional_begin` belong to earlier passes, whose
    // local indices are in the source type's `resolved`; this pass gives out the next ones.
    int64_t provisional_begin;
    mutable std::atomic<int64_t> provisional_next{0};  // taken from by the tasks as they record
    std::vector<std::pair<int64_t, int64_t>> runs;
    size_t num_tasks;
    TypeMap *map;
    uint32_t *stream;
    // The stream is produced while the draws read it: `produced` numbers of it are written.
    std::mt19937 *generator;
    int64_t stream_size;
    std::atomic<int64_t> produced{0};
    // Per (run, task), run-major: where each piece goes.
    std::vector<int64_t> edge_offsets;
    std::vector<int64_t> node_offsets;
    std::vector<int64_t> draw_offsets;
    int64_t edges_base;
    int64_t nodes_base;
    Int64List *rows;
    Int64List *cols;
    Int64List *ids;
    NodeList *source_nodes;
};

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

}  // namespace velmora
