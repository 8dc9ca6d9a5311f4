#pragma once

// The state and steps of the two threaded frontier loops: the pass-by-pass loop
// (threaded_pass.cpp and pass_tasks.cpp), every thread taking part in each pass, and whole calls
// (whole_calls.cpp), which carry each thread's batches through every pass of a call that draws
// nothing. What both share comes first, then the state of one pass of the pass-by-pass loop.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "call/call_state.hpp"
#include "call/errors.hpp"
#include "call/floyd_marks.hpp"
#include "call/frontier_chunk.hpp"
#include "call/keyed_hash.hpp"
#include "call/local_index_map.hpp"
#include "call/read_once.hpp"
#include "call/time_window.hpp"
#include "graph/int64_list.hpp"
#include "threads/parallel_passes.hpp"

namespace velmora {

struct ParallelPasses::TypeMap {
    // By batch: made by the first pass that reaches the type (`ready` from then on), or by a
    // whole call, whose walks empty their own batches' tables. Kept, with their sizes, from
    // call to call.
    std::vector<Table> tables;
    bool ready = false;       // the tables are this call's
    Int64List resolved;       // provisional number -> local index (see kTemporary)
    int64_t provisional = 0;  // numbers given out so far in this call
};

// Workers and tasks are written by different threads at once (every append moves the end of one
// of their lists): each starts on a cache line of its own and fills whole lines, so that no two
// threads write one line.
constexpr size_t kCacheLine = 64;

struct alignas(kCacheLine) ParallelPasses::Worker {
    PlannedNode plan[kChunk];
    TimeSearch searches[kChunk];
    std::vector<int64_t> positions;
    size_t most_positions = 0;  // in this call
    FloydMarks marks;
    LocalIndexArena arena;  // tables grown by this worker; they live until the call ends

    // `room`: the table slots its arena may keep, see ParallelPasses::end().
    void end(uint64_t room) {
        trim_kept(positions, most_positions);
        most_positions = 0;
        marks.trim();
        arena.trim_keeping(room);
    }

    size_t bytes() const {
        return positions.capacity() * sizeof(int64_t) + marks.bytes() + arena.bytes();
    }
};

// One pass of a whole call, and the runs it reads and makes. A node type's runs are numbered
// in the order they are made: the seeds are run 0 of the entity type, and a pass that takes
// neighbours makes one run of its source type for every run of its frontier (the runs that the
// destination type got in the hop before), in order. Its pieces, its edges from one input run,
// are numbered in pass order the same way. The nodes of one run, and the edges of one piece,
// are those of the walks in batch order.
struct ParallelPasses::WalkPass {
    EdgeArrays edge;
    Cut cut;
    bool takes;  // false: nothing to take (a fan-out of 0, a window without times, no frontier)
    size_t source;
    size_t destination;
    size_t key;
    int64_t in_first;  // the destination type's runs that make its frontier: [in_first, in_end)
    int64_t in_end;
    int64_t out_first;    // the first of the source type's runs it makes
    int64_t piece_first;  // the first of its pieces
};

// A task of a whole call: the batches [batch_begin, batch_end) carried through every pass. Its
// nodes and edges carry indices of its own (a node's place in its type's list); once every walk
// has ended, they go to the places that the counts of the runs and pieces give them.
struct alignas(kCacheLine) ParallelPasses::Walk {
    int64_t batch_begin = 0;
    int64_t batch_end = 0;
    std::vector<NodeList> nodes;      // per node type slot, in the order reached (seeds first)
    std::vector<Int64List> remap;     // per node type slot: own index -> local index
    std::vector<int64_t> run_ends;    // per run (from run_base_ of its type): its end in `nodes`
    std::vector<int64_t> piece_ends;  // per piece: its end in the edge lists
    Int64List rows;                   // own indices of the source type
    Int64List cols;                   // own indices of the destination type
    Int64List ids;
    std::exception_ptr error;  // of the walk's first refused node, in its piece
    int64_t error_piece = std::numeric_limits<int64_t>::max();

    void start(size_t num_types, size_t num_runs, size_t num_pieces) {
        nodes.resize(num_types);
        remap.resize(num_types);
        for (size_t t = 0; t < num_types; ++t) {
            nodes[t].clear();
            remap[t].clear();
        }
        run_ends.assign(num_runs, 0);
        piece_ends.assign(num_pieces, 0);
        rows.clear();
        cols.clear();
        ids.clear();
        error = nullptr;
        error_piece = std::numeric_limits<int64_t>::max();
    }

    // The lists only grow in a call: their sizes now are the call's largest.
    void end() {
        for (size_t t = 0; t < nodes.size(); ++t) {
            trim_kept(nodes[t], nodes[t].size());
            trim_kept(remap[t], remap[t].size());
        }
        trim_kept(run_ends, run_ends.size());
        trim_kept(piece_ends, piece_ends.size());
        trim_kept(ids, ids.size());
        trim_kept(rows, rows.size());
        trim_kept(cols, cols.size());
        error = nullptr;
    }

    size_t bytes() const {
        size_t total = (run_ends.capacity() + piece_ends.capacity() + rows.capacity() +
                        cols.capacity() + ids.capacity()) *
                       sizeof(int64_t);
        for (size_t t = 0; t < nodes.size(); ++t) {
            total += nodes[t].capacity() * sizeof(NodeRef) + remap[t].capacity() * sizeof(int64_t);
        }
        return total;
    }
};

// The tasks of one step dealt out to the workers: each worker's share is a stretch of them,
// which it takes from the start by a cursor of its own, so that a batch's tables and lists stay
// in one core's caches from step to step; a worker whose share is done takes from the others',
// in turn, so that a step still waits for no particular worker.
class ParallelPasses::Claims {
public:
    // share(t): the worker whose share task t is. Each share keeps the order of its tasks.
    template <typename Share>
    void deal(size_t num_tasks, size_t num_workers, Share share) {
        if (room_ < num_workers) {
            cursors_ = std::make_unique<Cursor[]>(num_workers);
            room_ = num_workers;
        }
        num_workers_ = num_workers;
        std::vector<size_t> &starts = starts_;
        starts.assign(num_workers + 1, 0);
        for (size_t t = 0; t < num_tasks; ++t) {
            ++starts[share(t) + 1];
        }
        for (size_t w = 0; w < num_workers; ++w) {
            starts[w + 1] += starts[w];
            cursors_[w].range.store(pack(starts[w], starts[w + 1]), std::memory_order_relaxed);
        }
        order_.resize(num_tasks);
        for (size_t t = 0; t < num_tasks; ++t) {
            order_[starts[share(t)]++] = t;
        }
    }

    static constexpr size_t kNone = ~size_t{0};

    // Runs body(task) for every task that worker takes, until none is left.
    template <typename Body>
    void take_each(size_t worker, Body body) {
        for (size_t t = take(worker); t != kNone; t = take(worker)) {
            body(t);
        }
    }

    // A task not taken yet, or kNone once every task is: the next of the worker's own share,
    // else the last of another's (the one its owner would come to last, and the smallest when
    // a share is cut into halves).
    size_t take(size_t worker) {
        if (const size_t at = take_from(cursors_[worker % num_workers_], true); at != kNone) {
            return order_[at];
        }
        for (size_t i = 1; i < num_workers_; ++i) {
            if (const size_t at = take_from(cursors_[(worker + i) % num_workers_], false);
                at != kNone) {
                return order_[at];
            }
        }
        return kNone;
    }

private:
    // The stretch [first, last) of order_ not taken yet, in one word: the owner takes from the
    // front and the others from the back, and neither can take a task the other has.
    struct alignas(kCacheLine) Cursor {
        std::atomic<uint64_t> range{0};
    };

    static uint64_t pack(size_t first, size_t last) {
        return (static_cast<uint64_t>(first) << 32) | static_cast<uint64_t>(last);
    }

    static size_t take_from(Cursor &cursor, bool front) {
        uint64_t range = cursor.range.load(std::memory_order_relaxed);
        while (true) {
            const auto first = static_cast<size_t>(range >> 32);
            const auto last = static_cast<size_t>(range & 0xffffffffu);
            if (first >= last) {
                return kNone;
            }
            const uint64_t rest = front ? pack(first + 1, last) : pack(first, last - 1);
            if (cursor.range.compare_exchange_weak(range, rest, std::memory_order_relaxed)) {
                return front ? first : last - 1;
            }
        }
    }

    std::unique_ptr<Cursor[]> cursors_;
    size_t room_ = 0;  // cursors made
    size_t num_workers_ = 0;
    std::vector<size_t> order_;
    std::vector<size_t> starts_;
};

namespace parallel {

// Both loops de-duplicate a batch's neighbours in its BatchTable, under the process's hash key.
// The tables take it by reference to this copy, read where a lookup needs it: held in registers
// through a record's loop instead, it costs the loop two of them.
using Table = ParallelPasses::Table;
using Found = BatchTable::Found;

inline const HashKey &table_key() {
    static const HashKey key = hash_key();
    return key;
}

// The cut of a located item, in frontier order: its checks (which may throw), then the stretch
// to take, or the number of draws from it (in num_positions; 0: the whole stretch is taken).
inline void finish(const EdgeArrays &edge, const Cut &cut, bool uniform, PlannedNode &item) {
    const int64_t k = cut.fan_out;
    const auto draws_of = [k](const PlannedNode &located) {
        return k >= 0 && k < located.last - located.first ? k : 0;
    };
    switch (cut.mode) {
        case CutMode::kNone:
            item.num_positions = draws_of(item);
            return;
        case CutMode::kLatest:
            if (!uniform) {
                item.first = cut_stretch(edge, k, item.first, item.last);  // the latest k
                item.num_positions = 0;
                return;
            }
            // Drawn uniformly from every admissible neighbour: only the drawn ones are taken, so
            // only they need a time (check_drawn, once drawn), besides the endpoints. A stretch
            // taken whole is checked whole, as the latest k are.
            item.num_positions = draws_of(item);
            if (item.num_positions == 0) {
                item.first = cut_stretch(edge, /*keep=*/0, item.first, item.last);
            } else {
                check_stretch_ends(edge, item.first, item.last);
            }
            return;
        case CutMode::kWindow:
            if (item.positions < 0) {
                item.first = item.last;  // empty by its bounds alone
            } else {
                item.first = cut_stretch(edge, /*keep=*/0, item.first, item.last);
            }
            item.num_positions = 0;
            return;
    }
}

}  // namespace parallel

// ---------------------------------------------------------------------------------------------
// One pass of the pass-by-pass loop (threaded_pass.cpp runs it, pass_tasks.cpp holds its tasks).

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
    // The pass is short: all its steps run on the calling thread, the threads left asleep.
    bool on_caller = false;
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

}  // namespace velmora
