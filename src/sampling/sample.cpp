// One sample call: setup, the hop loop, and the neighbour draw.

#include <sys/sysinfo.h>

#include <algorithm>
#include <stdexcept>

#include "sampler/neighbor_sampler.hpp"
#include "sampling/call_state.hpp"
#include "sampling/errors.hpp"
#include "sampling/parallel_passes.hpp"
#include "sampling/read_once.hpp"
#include "sampling/sample_request.hpp"
#include "sampling/time_window.hpp"

namespace velmora {

// ---------------------------------------------------------------------------------------------
// Error messages of the hot loop.

void throw_node_outside_colptr(const std::string &key, const std::string &type, int64_t node,
                               int64_t colptr_size) {
    throw std::runtime_error("Node id " + std::to_string(node) + " of type '" + type +
                             "' is outside the colptr of edge type '" + key + "', which has " +
                             std::to_string(colptr_size) + " entries (node ids must lie in [0, " +
                             std::to_string(std::max<int64_t>(colptr_size - 1, 0)) + ")).");
}

void throw_invalid_neighborhood(const std::string &key, int64_t node, int64_t start, int64_t stop,
                                int64_t row_size) {
    throw std::runtime_error(
        "Invalid colptr of edge type '" + key + "' at node " + std::to_string(node) + ": colptr[" +
        std::to_string(node) + "] = " + std::to_string(start) + " and colptr[" +
        std::to_string(node + 1) + "] = " + std::to_string(stop) +
        ", but 0 <= colptr[v] <= colptr[v + 1] <= len(row) = " + std::to_string(row_size) +
        " must hold.");
}

void throw_row_outside_node_time(const std::string &key, const std::string &type, int64_t position,
                                 int64_t node, int64_t node_time_size) {
    throw std::runtime_error("Node id " + std::to_string(node) + " at position " +
                             std::to_string(position) + " of the row of edge type '" + key +
                             "' is outside the node_time of type '" + type + "', which has " +
                             std::to_string(node_time_size) + " entries.");
}

void throw_seed_outside_node_time(const std::string &type, int64_t seed, int64_t node,
                                  int64_t node_time_size) {
    throw std::runtime_error("Seed " + std::to_string(seed) + " has node id " +
                             std::to_string(node) + ", which is outside the node_time of type '" +
                             type + "' with " + std::to_string(node_time_size) + " entries.");
}

void throw_fan_out_too_short(const std::string &key, int64_t size, uint64_t num_hops) {
    throw std::runtime_error("The fan-out list of '" + key + "' in num_neighbors has " +
                             std::to_string(size) + " entries, but the call runs " +
                             std::to_string(num_hops) + " hops.");
}

void throw_unsorted_neighborhood() {
    throw std::runtime_error("Found invalid non-sorted temporal neighborhood");
}

// ---------------------------------------------------------------------------------------------
// Calls on one sampler never overlap.

class NeighborSampler::CallGuard {
public:
    CallGuard(NeighborSampler &sampler, SampleRequest &request) : sampler_(sampler) {
        const auto self = std::this_thread::get_id();
        if (!sampler_.call_mutex.try_lock()) {
            if (sampler_.calling_thread.load() == self) {
                throw std::runtime_error(
                    "NeighborSampler.sample is already running on this sampler: a call from "
                    "inside it (from a callback of one of its arguments) is refused.");
            }
            // Another thread's call is running (it let the interpreter lock go inside a
            // callback or a NumPy copy): wait for it without holding the lock.
            request.lock_waiting(sampler_.call_mutex);
        }
        sampler_.calling_thread.store(self);
    }
    ~CallGuard() {
        // A call that fails leaves nothing behind: the containers are empty between calls.
        sampler_.release_scratch();
        if (sampler_.call_state) {
            sampler_.call_state->end();
        }
        sampler_.calling_thread.store(std::thread::id{});
        sampler_.call_mutex.unlock();
    }
    CallGuard(const CallGuard &) = delete;
    CallGuard &operator=(const CallGuard &) = delete;

private:
    NeighborSampler &sampler_;
};

// ---------------------------------------------------------------------------------------------
// Setup.

namespace {

// With node times, a non-empty seed_time gives every seed its time, so it must be as long as
// seed_node.
void check_seed_count(bool is_temporal, int64_t num_seeds, int64_t num_seed_times) {
    if (is_temporal && num_seed_times > 0 && num_seed_times != num_seeds) {
        throw std::runtime_error("'seed_node' and 'seed_time' size mismatch.");
    }
}

// Every hop adds a node count per node type and an edge count per edge type to the result,
// however little it samples, so a broadcast window table of 10**12 rows would fill the memory
// one hop at a time and never finish. A call whose counts alone need more bytes than the
// machine has memory and swap can never complete: it is refused before it starts. The bound
// counts each distinct type once, so that no call that could fit is refused. Counts below
// 1 GiB are let through without asking the machine, a system call that would add to the fixed
// cost of every small call; where even they do not fit, an allocation fails as it would anyway.
void check_hop_count(uint64_t num_hops, size_t node_types, size_t edge_keys) {
    const auto hops = static_cast<long double>(num_hops);
    const long double needed = 8.0L * ((hops + 1.0L) * static_cast<long double>(node_types) +
                                       hops * static_cast<long double>(edge_keys));
    struct sysinfo info {};
    if (needed <= 1024.0L * 1024.0L * 1024.0L || sysinfo(&info) != 0) {
        return;
    }
    const long double available =
        (static_cast<long double>(info.totalram) + static_cast<long double>(info.totalswap)) *
        static_cast<long double>(info.mem_unit);
    if (needed <= available) {
        return;
    }
    throw CallTooLarge(
        "The call runs " + std::to_string(num_hops) +
        " hops (its longest fan-out list or window table): the node and edge counts per hop "
        "of its result alone would take " +
        std::to_string(static_cast<unsigned long long>(std::min(needed, 1.8e19L))) +
        " bytes, more than the " + std::to_string(static_cast<unsigned long long>(available)) +
        " bytes of memory and swap of this machine.");
}

}  // namespace

void NeighborSampler::reset_scratch() {
    num_sampled_nodes.assign(registered_types, Int64List{0});
    num_sampled_edges.assign(key_count, {});
    sampled_cols.assign(key_count, {});
    sampled_rows.assign(key_count, {});
}

void NeighborSampler::release_scratch() {
    for (auto *container : {&num_sampled_nodes, &num_sampled_edges, &sampled_cols, &sampled_rows}) {
        std::vector<Int64List>().swap(*container);
    }
}

void NeighborSampler::place_seeds(CallState &state, size_t entity_slot,
                                  SampleRequest &request) const {
    // Read where they are placed, and their lengths matched again: the request's earlier reads
    // may have run code that changed the seed arrays.
    const Seeds placed = request.seeds();
    const Int64View seeds = placed.nodes;
    check_seed_count(is_temporal, seeds.size(), placed.num_times);
    const int64_t n = seeds.size();
    state.frontier_ranges[entity_slot] = {0, n};
    std::vector<NodeRef> &nodes = state.local_nodes[entity_slot];
    nodes.reserve(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        // Every position is its own seed, also when a node id repeats: batch i, local index i.
        nodes.push_back(NodeRef{i, seeds[i]});
    }
    for (size_t slot = 0; slot < state.local_index_maps.size(); ++slot) {
        state.local_index_maps[slot].start(n, slot == entity_slot ? &nodes : nullptr, &state.arena);
    }

    // Reference times. Without node times they are never read, so a seed_time of another
    // length is then not read at all.
    if (!is_temporal || n == 0) {
        return;
    }
    if (placed.num_times > 0) {
        const Int64View times = request.seed_times();  // as long as seed_node (checked)
        state.seed_times.assign(times.data(), times.data() + n);
    } else if (has_node_time[entity_slot]) {
        const Int64View &times = node_time[entity_slot];
        state.seed_times.resize(static_cast<size_t>(n));
        for (int64_t i = 0; i < n; ++i) {
            const int64_t v = read_once(seeds.data() + i);
            if (static_cast<uint64_t>(v) >= static_cast<uint64_t>(times.size())) {
                throw_seed_outside_node_time(type_names[entity_slot], i, v, times.size());
            }
            state.seed_times[static_cast<size_t>(i)] = times[v];
        }
    }
}

void NeighborSampler::sample(SampleRequest &request, const std::string &entity_table,
                             ParallelPasses *passes) {
    CallGuard guard(*this, request);
    if (!call_state) {
        call_state = {new CallState(), [](CallState *state) { delete state; }};
    }

    // The argument checks come first: a call refused here changes nothing.
    const SeedLengths lengths = request.check_arguments();

    // The entity table.
    const auto entity = node_type_index.find(entity_table);
    if (entity == node_type_index.end()) {
        throw std::runtime_error("Invalid entity table '" + entity_table + "'.");
    }
    const size_t entity_slot = entity->second;

    check_seed_count(is_temporal, lengths.nodes, lengths.times);

    // Result containers and working state.
    reset_scratch();
    CallState &state = *call_state;
    state.begin(type_names.size(), registered_types);
    // Room for as many edges as the last call had: successive calls of a training loop are
    // alike, and growing a list from empty copies it over and over. Room that this call does
    // not fill is never touched. An eighth more, for calls a little larger than the last. (The
    // node lists are the working state's own, which keeps its memory.)
    for (size_t slot = 0; slot < state.edge_result_sizes.size(); ++slot) {
        const size_t room = state.edge_result_sizes[slot] + state.edge_result_sizes[slot] / 8;
        sampled_rows[slot].reserve(room);
        sampled_cols[slot].reserve(room);
    }

    // Edge type pass: every edge type is exactly one of count-based and window, and the
    // hop count is the longest fan-out list or window table.
    for (size_t e = 0; e < edge_types.size(); ++e) {
        const std::string &key = edge_type_keys[e];
        const EdgeTypeRequest table = request.edge_type(e);
        state.num_hops = std::max(state.num_hops, table.num_rows);
        if (!table.is_window) {
            continue;
        }
        if (!has_node_time[edge_slots[e].source]) {
            throw std::runtime_error("'sampling_time_offsets' contains '" + key + "' but " +
                                     source_type(edge_types[e]) +
                                     " is not included in 'node_time'.");
        }
        if (table.num_columns != 2) {
            throw std::runtime_error("'sampling_time_offsets' at '" + key +
                                     "' does not have shape (N, 2).");
        }
    }

    check_hop_count(state.num_hops, registered_types, key_count);

    // The seeds, their reference times, and their count. The node lists of the working state,
    // seeds first, are the node results as they stand.
    place_seeds(state, entity_slot, request);
    if (passes) {
        passes->begin(*this, state, entity_slot);
    }
    num_sampled_nodes[entity_slot][0] = static_cast<int64_t>(state.local_nodes[entity_slot].size());

    // The hop loop: hops in order, edge types in `edge_types` order, frontier nodes in
    // local-index order. Together with the draw order this fixes every local index.
    for (uint64_t hop = 0; hop < state.num_hops; ++hop) {
        for (size_t e = 0; e < edge_types.size(); ++e) {
            if (!destination_registered[e]) {
                // The frontier of a type outside node_types does not exist.
                throw std::out_of_range("unordered_map::at");
            }
            num_sampled_edges[edge_slots[e].key].push_back(0);
            const HopParameters parameters = request.hop_parameters(e, hop, state.num_hops);
            if (passes) {
                passes->expand(*this, state, e, parameters);
            } else {
                expand_edge_type(state, e, parameters);
            }
        }
        // End of hop: each type's frontier moves on to the nodes first reached in this hop.
        for (const size_t slot : node_type_slot) {
            auto &[begin, end] = state.frontier_ranges[slot];
            const auto n = static_cast<int64_t>(state.local_nodes[slot].size());
            num_sampled_nodes[slot].push_back(n - end);
            begin = end;
            end = n;
        }
    }

    state.edge_result_sizes.resize(key_count);
    for (size_t slot = 0; slot < key_count; ++slot) {
        state.edge_result_sizes[slot] = sampled_rows[slot].size();
    }
    SampleResults results{num_sampled_nodes, state.local_nodes, num_sampled_edges, sampled_cols,
                          sampled_rows};
    request.deliver(results);
}

// ---------------------------------------------------------------------------------------------
// The frontier loop's helpers.

namespace {

// Checked reads. A value read from a graph array that indexes memory is read once (read_once),
// checked, and used as checked: the caller may write the array meanwhile. Node ids of the
// frontier are the sampler's own copies; positions come from checked colptr entries.

// The time of the neighbour at position p; its id is checked against node_time first.
inline int64_t checked_time(const EdgeCursor &cursor, int64_t p) {
    const int64_t w = read_once(cursor.row + p);
    if (static_cast<uint64_t>(w) >= static_cast<uint64_t>(cursor.num_times)) {
        throw_row_outside_node_time(*cursor.key, *cursor.source_name, p, w, cursor.num_times);
    }
    return cursor.times[w];
}

// The error of a time search that probes a neighbour without a time: the probe it stopped at,
// with the id it read there.
[[noreturn]] inline void throw_search_outside_node_time(const EdgeCursor &cursor,
                                                        const TimeSearch &search) {
    throw_row_outside_node_time(*cursor.key, *cursor.source_name, search.first + search.count / 2,
                                search.probe, cursor.num_times);
}

// Every taken neighbour of a temporal stretch must have a time, also the unprobed ones. The ids
// checked here index nothing: the record reads them again as node ids, which index memory only
// after the checks of a later hop.
inline void check_times_exist(const EdgeCursor &cursor, int64_t first, int64_t last) {
    for (int64_t p = first; p < last; ++p) {
        const int64_t w = cursor.row[p];
        if (static_cast<uint64_t>(w) >= static_cast<uint64_t>(cursor.num_times)) {
            throw_row_outside_node_time(*cursor.key, *cursor.source_name, p, w, cursor.num_times);
        }
    }
}

// Room at the end of sampled_rows and sampled_cols of an edge type, made once for a chunk (or a
// node) and cut back to what was recorded when it goes, also when a check throws.
class EdgeRoom {
public:
    EdgeRoom(EdgeCursor &cursor, int64_t room)
        : rows_(*cursor.rows), cols_(*cursor.cols), base_(rows_.size()) {
        rows_.resize(base_ + static_cast<size_t>(room));
        cols_.resize(base_ + static_cast<size_t>(room));
        out_rows = rows_.data() + base_;
        out_cols = cols_.data() + base_;
    }
    ~EdgeRoom() {
        const auto used = static_cast<size_t>(out_rows - (rows_.data() + base_));
        rows_.resize(base_ + used);
        cols_.resize(base_ + used);
    }
    EdgeRoom(const EdgeRoom &) = delete;
    EdgeRoom &operator=(const EdgeRoom &) = delete;

    int64_t *out_rows;
    int64_t *out_cols;

private:
    Int64List &rows_;
    Int64List &cols_;
    size_t base_;
};

// Recording a neighbour: its local index for this seed (a new one when the seed has not
// reached it yet), then the edge. The caller has reserved room in the batch's table for all the
// neighbours it records.
inline void record_neighbor(LocalIndexMap::Batch &seen, std::vector<NodeRef> &nodes, EdgeRoom &room,
                            NodeRef frontier, int64_t dst_local, int64_t n) {
    const LocalIndexMap::Found found = seen.insert_reserved(n);
    if (found.inserted) {
        nodes.push_back(NodeRef{frontier.batch, n});
    }
    *room.out_rows++ = found.local;
    *room.out_cols++ = dst_local;
}

inline void record_range(EdgeCursor &cursor, EdgeRoom &room, NodeRef frontier, int64_t dst_local,
                         int64_t first, int64_t last) {
    LocalIndexMap::Batch seen = cursor.map->batch(frontier.batch);
    seen.reserve(static_cast<uint64_t>(last - first));
    std::vector<NodeRef> &nodes = *cursor.source_nodes;
    const int64_t *row = cursor.row;
    for (int64_t p = first; p < last; ++p) {
        record_neighbor(seen, nodes, room, frontier, dst_local, row[p]);
    }
    *cursor.edge_count += last - first;
}

// Kept out of line, as choose_positions is: inlined into the chunk loop, the two make it larger
// and slower (about 2% more instructions on small in-cache draws).
[[gnu::noinline]] void record_positions(EdgeCursor &cursor, EdgeRoom &room, NodeRef frontier,
                                        int64_t dst_local, const int64_t *positions,
                                        int64_t count) {
    LocalIndexMap::Batch seen = cursor.map->batch(frontier.batch);
    seen.reserve(static_cast<uint64_t>(count));
    std::vector<NodeRef> &nodes = *cursor.source_nodes;
    const int64_t *row = cursor.row;
    for (int64_t q = 0; q < count; ++q) {
        record_neighbor(seen, nodes, room, frontier, dst_local, row[positions[q]]);
    }
    *cursor.edge_count += count;
}

// The steps after the time search: the endpoint sortedness check, the cut to the latest k, the
// existence of a time for every taken neighbour, and the record.
inline void take_latest(EdgeCursor &cursor, EdgeRoom &room, const Cut &cut, NodeRef frontier,
                        int64_t local, int64_t start, int64_t q) {
    if (q - start > 1 && checked_time(cursor, start) > checked_time(cursor, q - 1)) {
        throw_unsorted_neighborhood();
    }
    if (cut.fan_out > 0) {
        start = std::max(start, q - cut.fan_out);
    }
    if (start == q) {
        return;
    }
    check_times_exist(cursor, start, q);
    record_range(cursor, room, frontier, local, start, q);
}

inline void take_window(EdgeCursor &cursor, EdgeRoom &room, NodeRef frontier, int64_t local,
                        int64_t p, int64_t q) {
    if (q - p > 1 && checked_time(cursor, p) > checked_time(cursor, q - 1)) {
        throw_unsorted_neighborhood();
    }
    if (p == q) {
        return;
    }
    check_times_exist(cursor, p, q);
    record_range(cursor, room, frontier, local, p, q);
}

inline void prefetch_colptr(const EdgeCursor &cursor, int64_t first, int64_t last) {
    const NodeRef *nodes = cursor.frontier_nodes->data();
    for (int64_t j = first; j < last; ++j) {
        const int64_t v = nodes[j].node;
        if (static_cast<uint64_t>(v) < static_cast<uint64_t>(cursor.colptr_size)) {
            __builtin_prefetch(cursor.colptr + v);
        }
    }
}

// The window of every planned node, as [first, last) of its plan entry; a node whose window is
// empty by its bounds alone gets positions = -1, and takes nothing. Returns the number of nodes
// located before the first one whose search meets a neighbour without a time.
inline int64_t locate_windows(const EdgeCursor &cursor, const Cut &cut, PlannedNode *plan,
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
    n = interleaved_upper_bounds(searches, n, cursor.row, cursor.times, cursor.num_times);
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
    n = interleaved_upper_bounds(searches, n, cursor.row, cursor.times, cursor.num_times);
    for (int64_t g = 0; g < n; ++g) {
        if (plan[g].positions >= 0) {
            plan[g].last = searches[g].first;
        }
    }
    return n;
}

}  // namespace

void NeighborSampler::expand_edge_type(CallState &state, size_t edge,
                                       const HopParameters &parameters) {
    const EdgeSlots slots = edge_slots[edge];
    const auto [begin, end] = state.frontier_ranges[slots.destination];
    const bool temporal = has_node_time[slots.source] && !state.seed_times.empty();
    if (begin == end || (parameters.is_window && !temporal) ||
        (!parameters.is_window && parameters.fan_out == 0)) {
        return;
    }

    const Int64View &colptr_view = colptr[slots.key];
    const bool timed = has_node_time[slots.source];
    EdgeCursor cursor{&edge_type_keys[edge],
                      &type_names[slots.source],
                      &type_names[slots.destination],
                      colptr_view.data(),
                      colptr_view.size(),
                      row[slots.key].data(),
                      row[slots.key].size(),
                      timed ? node_time[slots.source].data() : nullptr,
                      timed ? node_time[slots.source].size() : 0,
                      &state.local_nodes[slots.destination],
                      &state.local_index_maps[slots.source],
                      &state.local_nodes[slots.source],
                      &sampled_rows[slots.key],
                      &sampled_cols[slots.key],
                      &num_sampled_edges[slots.key].back()};
    const Cut cut{
        !temporal ? CutMode::kNone : (parameters.is_window ? CutMode::kWindow : CutMode::kLatest),
        parameters.fan_out, parameters.start_offset, parameters.end_offset,
        state.seed_times.data()};

    // The frontier goes in chunks: every neighbourhood of a chunk is located (and, for a random
    // draw, its positions chosen) before any of it is recorded, so that the cache misses of a
    // chunk's reads overlap instead of following one another. A node that a check refuses ends
    // its chunk, whose nodes before it are recorded; the next chunk begins with that node and
    // raises its error there. So a call fails at the first node, in frontier order, that any
    // check refuses, with everything before it recorded and the generator advanced by exactly
    // the draws before it.
    prefetch_colptr(cursor, begin, std::min(end, begin + kChunk));
    int64_t i = begin;
    while (i < end) {
        const int64_t last = std::min(end, i + kChunk);
        i += expand_chunk(cursor, cut, state, i, last, end);
        if (i < last) {
            prefetch_colptr(cursor, i, std::min(end, i + kChunk));  // a chunk cut short
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The frontier loop, a chunk at a time.

inline int64_t NeighborSampler::expand_chunk(EdgeCursor &cursor, const Cut &cut, CallState &state,
                                             int64_t first, int64_t last, int64_t frontier_end) {
    // Re-read every chunk: the previous chunk may have appended to this list (a relation from a
    // type to itself) and moved it.
    const NodeRef *nodes = cursor.frontier_nodes->data();
    const int64_t num_columns = cursor.colptr_size - 1;
    const int64_t *row_ids = cursor.row;
    PlannedNode *plan = state.plan;
    TimeSearch *searches = state.searches;
    std::vector<int64_t> &positions = state.positions;
    positions.clear();

    // 1. Locate every neighbourhood, up to the first node that a check refuses. That node ends
    // the chunk; as the chunk's first node it raises its error, nothing before it being left to
    // record.
    int64_t n = 0;
    for (int64_t j = first; j < last; ++j) {
        if (j + kChunk < frontier_end) {
            const int64_t ahead = nodes[j + kChunk].node;
            if (static_cast<uint64_t>(ahead) < static_cast<uint64_t>(cursor.colptr_size)) {
                __builtin_prefetch(cursor.colptr + ahead);
            }
        }
        const NodeRef frontier = nodes[j];
        const int64_t v = frontier.node;
        if (static_cast<uint64_t>(v) >= static_cast<uint64_t>(num_columns) || num_columns < 0) {
            if (n == 0) {
                throw_node_outside_colptr(*cursor.key, *cursor.destination_name, v,
                                          cursor.colptr_size);
            }
            break;
        }
        const int64_t start = read_once(cursor.colptr + v);
        const int64_t stop = read_once(cursor.colptr + v + 1);
        if (start < 0 || start > stop || stop > cursor.row_size) {
            if (n == 0) {
                throw_invalid_neighborhood(*cursor.key, v, start, stop, cursor.row_size);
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
        if (cut.mode != CutMode::kNone) {
            // The first probe of the time search, and the first neighbour (the sortedness check).
            __builtin_prefetch(row_ids + start);
            __builtin_prefetch(row_ids + start + degree / 2);
            searches[n - 1] = TimeSearch{start, degree, 0, 0};
            continue;
        }
        if (cut.fan_out < 0 || cut.fan_out >= degree) {
            __builtin_prefetch(row_ids + start);
            __builtin_prefetch(row_ids + stop - 1);
            continue;
        }
        // Floyd's draw advances the generator here, in frontier order.
        node.positions = static_cast<int64_t>(positions.size());
        choose_positions(state, start, degree, cut.fan_out, positions);
        node.num_positions = cut.fan_out;
        for (size_t q = static_cast<size_t>(node.positions); q < positions.size(); ++q) {
            __builtin_prefetch(row_ids + positions[q]);
        }
        if (positions.size() >= kMaxPlannedPositions) {
            break;  // enough buffered; the rest waits for the next chunk
        }
    }

    // 2. The time searches, interleaved across the chunk. A search that probes a neighbour
    // without a time ends the chunk before its node, and raises its error when it is the first.
    const int64_t planned = n;
    if (cut.mode == CutMode::kLatest) {
        for (int64_t g = 0; g < n; ++g) {
            searches[g].limit = cut.seed_times[static_cast<size_t>(plan[g].frontier.batch)];
        }
        n = interleaved_upper_bounds(searches, n, row_ids, cursor.times, cursor.num_times);
        for (int64_t g = 0; g < n; ++g) {
            plan[g].last = plan[g].first == plan[g].last ? plan[g].first : searches[g].first;
        }
    } else if (cut.mode == CutMode::kWindow) {
        n = locate_windows(cursor, cut, plan, searches, n);
    }
    if (n == 0 && planned > 0) {
        throw_search_outside_node_time(cursor, searches[0]);
    }
    if (cut.mode != CutMode::kNone) {
        // The times of the first taken neighbour and of the last, compared by the sortedness check.
        for (int64_t g = 0; g < n; ++g) {
            if (plan[g].last - plan[g].first > 1) {
                const int64_t w = row_ids[plan[g].first];
                if (static_cast<uint64_t>(w) < static_cast<uint64_t>(cursor.num_times)) {
                    __builtin_prefetch(cursor.times + w);
                }
            }
        }
    }

    // 3. Record, in frontier order, into room made once for the chunk.
    int64_t most = 0;
    for (int64_t g = 0; g < n; ++g) {
        const PlannedNode &node = plan[g];
        const int64_t span = node.last - node.first;
        switch (cut.mode) {
            case CutMode::kNone:
                most += node.positions < 0 ? span : node.num_positions;
                break;
            case CutMode::kLatest:
                most += cut.fan_out > 0 ? std::min(span, cut.fan_out) : span;
                break;
            case CutMode::kWindow:
                most += node.positions < 0 ? 0 : span;
                break;
        }
    }
    EdgeRoom room(cursor, most);
    for (int64_t g = 0; g < n; ++g) {
        const PlannedNode &node = plan[g];
        switch (cut.mode) {
            case CutMode::kNone:
                if (node.positions < 0) {
                    record_range(cursor, room, node.frontier, node.local, node.first, node.last);
                } else {
                    record_positions(cursor, room, node.frontier, node.local,
                                     positions.data() + node.positions, node.num_positions);
                }
                break;
            case CutMode::kLatest:
                if (node.first != node.last) {
                    take_latest(cursor, room, cut, node.frontier, node.local, node.first,
                                node.last);
                }
                break;
            case CutMode::kWindow:
                if (node.positions >= 0) {  // a window that is not empty by its bounds alone
                    take_window(cursor, room, node.frontier, node.local, node.first, node.last);
                }
                break;
        }
    }
    return n;
}

// ---------------------------------------------------------------------------------------------
// Floyd's draw.

[[gnu::noinline]] void NeighborSampler::choose_positions(CallState &state, int64_t start,
                                                         int64_t degree, int64_t k,
                                                         std::vector<int64_t> &positions) {
    // Floyd's algorithm: k distinct positions of [0, degree), in iteration order. The raw
    // 32-bit outputs and a plain remainder keep the positions identical on every platform;
    // an output below 2^32 is its own remainder by anything larger, so a 32-bit division
    // gives the same value as the 64-bit one. The chosen positions are kept in a set of k
    // entries instead of a mark per position, so the cost is in proportion to k, not to the
    // degree; the positions drawn are the same. Position j cannot be marked yet: every
    // earlier draw was below j.
    const auto draw_below = [this](int64_t j) {  // a position in [0, j]
        const uint32_t y = static_cast<uint32_t>(generator());
        const uint64_t bound = static_cast<uint64_t>(j) + 1;
        return static_cast<int64_t>(bound > 0xFFFFFFFFULL ? y : y % static_cast<uint32_t>(bound));
    };
    const size_t base = positions.size();
    positions.resize(base + static_cast<size_t>(k));
    int64_t *const chosen = positions.data() + base;
    if (k <= kLinearFloydLimit) {
        // Every step chooses exactly one position, so the positions chosen so far are the set
        // itself.
        for (int64_t m = 0, j = degree - k; j < degree; ++m, ++j) {
            const int64_t position = start + draw_below(j);
            const bool taken = std::find(chosen, chosen + m, position) != chosen + m;
            chosen[m] = taken ? start + j : position;
        }
        return;
    }
    FloydMarks &marks = state.marks;
    marks.reset(k);
    for (int64_t m = 0, j = degree - k; j < degree; ++m, ++j) {
        uint64_t position = static_cast<uint64_t>(draw_below(j));
        if (!marks.mark(position)) {
            position = static_cast<uint64_t>(j);
            marks.mark(position);
        }
        chosen[m] = start + static_cast<int64_t>(position);
    }
}

}  // namespace velmora
