// One sample call: setup, the hop loop, and the neighbour draw.

#include <sys/sysinfo.h>

#include <algorithm>
#include <exception>
#include <numeric>
#include <optional>
#include <stdexcept>

#include "call/call_state.hpp"
#include "call/call_stop.hpp"
#include "call/errors.hpp"
#include "call/frontier_chunk.hpp"
#include "call/read_once.hpp"
#include "call/sample_request.hpp"
#include "call/time_window.hpp"
#include "graph/neighbor_sampler.hpp"
#include "threads/parallel_passes.hpp"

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

// The hold of a sample call (NeighborSampler::Hold), with what the call's end puts back.
class NeighborSampler::CallGuard {
public:
    CallGuard(NeighborSampler &sampler, SampleRequest &request, ParallelPasses *passes)
        : sampler_(sampler), passes_(passes), stop_(stop_of(request)), hold_(sampler, request) {}
    ~CallGuard() {
        if (stop_ && stop_->forked()) {
            // A child forked while the sampler's threads may have been changing the call's
            // lists and tables: they are left as they are, and fresh ones replace them.
            sampler_.abandon_working_state();
            return;
        }
        if (sampler_.call_state) {
            sampler_.call_state->stop = nullptr;
        }
        // A call that fails leaves nothing behind: the containers are empty between calls.
        if (passes_) {
            passes_->take_back_results(sampler_);
        }
        sampler_.release_scratch();
        if (sampler_.call_state) {
            sampler_.call_state->end();
        }
        if (passes_) {
            passes_->end();
        }
    }
    CallGuard(const CallGuard &) = delete;
    CallGuard &operator=(const CallGuard &) = delete;

    // How the call stops at its request's asking; null: it never does.
    CallStop *stop() { return stop_ ? &*stop_ : nullptr; }

private:
    static std::optional<CallStop> stop_of(SampleRequest &request) {
        if (request.stops_on_request()) {
            return std::optional<CallStop>(std::in_place, request);
        }
        return std::nullopt;
    }

    NeighborSampler &sampler_;
    ParallelPasses *passes_;
    std::optional<CallStop> stop_;  // made before the sampler is held
    Hold hold_;                     // let go of last, once the call's end is done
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

}  // namespace

// Sizes below 1 GiB are let through without asking the machine, a system call that would add to
// the fixed cost of every small call; where even they do not fit, an allocation fails as it
// would anyway.

// Every hop adds a node count per node type and an edge count per edge type to the result,
// however little it samples, so a broadcast window table of 10**12 rows would fill the memory
// one hop at a time and never finish. A call whose counts alone need more bytes than the
// machine has memory and swap can never complete: it is refused before it starts. The bound
// counts each distinct type once, so that no call that could fit is refused.
long double memory_for_refusal(long double needed) {
    struct sysinfo info {};
    if (needed <= 1024.0L * 1024.0L * 1024.0L || sysinfo(&info) != 0) {
        return 0.0L;
    }
    const long double available =
        (static_cast<long double>(info.totalram) + static_cast<long double>(info.totalswap)) *
        static_cast<long double>(info.mem_unit);
    return needed <= available ? 0.0L : available;
}

void check_hop_count(uint64_t num_hops, size_t node_types, size_t edge_keys) {
    const auto hops = static_cast<long double>(num_hops);
    const long double needed = 8.0L * ((hops + 1.0L) * static_cast<long double>(node_types) +
                                       hops * static_cast<long double>(edge_keys));
    const long double available = memory_for_refusal(needed);
    if (available == 0.0L) {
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
    NodeList &nodes = state.local_nodes[entity_slot];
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
                             ParallelPasses *passes, std::vector<Int64List> *edge_ids) {
    CallGuard guard(*this, request, passes);
    if (!call_state) {
        call_state = {new CallState(), [](CallState *state) { delete state; }};
    }
    call_state->edge_ids = edge_ids;
    call_state->stop = guard.stop();

    // The argument checks come first: a call refused here changes nothing.
    const SeedLengths lengths = request.check_arguments();

    // The entity table.
    const auto entity = node_type_index.find(entity_table);
    if (entity == node_type_index.end()) {
        throw std::runtime_error("Invalid entity table '" + entity_table + "'.");
    }
    const size_t entity_slot = entity->second;

    check_seed_count(is_temporal, lengths.nodes, lengths.times);
    if (passes && !passes->pays_for(lengths.nodes)) {
        passes = nullptr;
    }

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
    if (state.edge_ids) {
        clear_lists(*state.edge_ids, key_count);
        for (size_t slot = 0; slot < key_count; ++slot) {
            (*state.edge_ids)[slot].reserve(sampled_rows[slot].capacity());
        }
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

    // Threads that need not wait for each other between passes, when no pass draws: that needs
    // every pass's parameters before the first. They are read ahead only where the reads run no
    // code of the caller's, so that nothing can tell them from reads made hop by hop; a read
    // that fails ends them, and its error comes where the hop loop would meet it.
    std::vector<HopParameters> read_ahead;
    std::exception_ptr read_error;
    // (Not for calls of thousands of passes: their parameters would take more memory than the
    // counts the call's size check allows for.)
    constexpr uint64_t kMostPassesReadAhead = 4096;
    const bool ahead = passes && passes->num_threads() > 1 &&
                       state.num_hops * edge_types.size() <= kMostPassesReadAhead &&
                       request.hop_reads_run_no_code();
    if (ahead) {
        try {
            for (uint64_t hop = 0; hop < state.num_hops; ++hop) {
                for (size_t e = 0; e < edge_types.size(); ++e) {
                    if (!destination_registered[e]) {
                        throw std::out_of_range("unordered_map::at");
                    }
                    read_ahead.push_back(request.hop_parameters(e, hop, state.num_hops));
                }
            }
        } catch (...) {
            read_error = std::current_exception();
        }
        if (passes->plan_whole(*this, state, read_ahead)) {
            const bool in_lent_room = passes->run_whole(*this, state, request, read_error);
            deliver_results(request, state, in_lent_room);
            return;
        }
    }

    // The hop loop: hops in order, edge types in `edge_types` order, frontier nodes in
    // local-index order. Together with the draw order this fixes every local index.
    size_t read = 0;
    for (uint64_t hop = 0; hop < state.num_hops; ++hop) {
        for (size_t e = 0; e < edge_types.size(); ++e, ++read) {
            if (!destination_registered[e]) {
                // The frontier of a type outside node_types does not exist.
                throw std::out_of_range("unordered_map::at");
            }
            num_sampled_edges[edge_slots[e].key].push_back(0);
            if (ahead && read == read_ahead.size()) {
                std::rethrow_exception(read_error);
            }
            const HopParameters parameters =
                ahead ? read_ahead[read] : request.hop_parameters(e, hop, state.num_hops);
            if (passes) {
                passes->expand(*this, state, e, parameters);
            } else {
                expand_edge_type(state, e, parameters);
            }
            if (state.stop) {
                state.stop->ask();
                state.stop->raise_if_stopped();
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

    deliver_results(request, state, false);
}

void NeighborSampler::deliver_results(SampleRequest &request, CallState &state, bool in_lent_room) {
    if (!in_lent_room) {
        // (A call that wrote into lent room set these from its counts: its lists are empty.)
        state.edge_result_sizes.resize(key_count);
        for (size_t slot = 0; slot < key_count; ++slot) {
            state.edge_result_sizes[slot] = sampled_rows[slot].size();
        }
    }
    SampleResults results{num_sampled_nodes, state.local_nodes, num_sampled_edges,
                          sampled_cols,      sampled_rows,      in_lent_room};
    request.deliver(results);
}

// ---------------------------------------------------------------------------------------------
// The frontier loop's helpers.

namespace {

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
inline void record_neighbor(LocalIndexMap::Batch &seen, NodeList &nodes, EdgeRoom &room,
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
    NodeList &nodes = *cursor.source_nodes;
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
    NodeList &nodes = *cursor.source_nodes;
    const int64_t *row = cursor.row;
    for (int64_t q = 0; q < count; ++q) {
        record_neighbor(seen, nodes, room, frontier, dst_local, row[positions[q]]);
    }
    *cursor.edge_count += count;
}

// The steps after the time search (the checks of cut_stretch, the cut to the latest k), and the
// record. The node's stretch becomes the one taken, for the edge ids.
inline void take_latest(EdgeCursor &cursor, EdgeRoom &room, int64_t fan_out, PlannedNode &node) {
    node.first = cut_stretch(cursor, fan_out, node.first, node.last);
    if (node.first != node.last) {
        record_range(cursor, room, node.frontier, node.local, node.first, node.last);
    }
}

inline void take_window(EdgeCursor &cursor, EdgeRoom &room, PlannedNode &node) {
    node.first = cut_stretch(cursor, /*keep=*/0, node.first, node.last);
    if (node.first != node.last) {
        record_range(cursor, room, node.frontier, node.local, node.first, node.last);
    }
}

// The row positions of the edges that a chunk's record took, in their order: kept apart from
// the record, so that a call that does not ask for them pays one test per chunk.
void record_edge_ids(Int64List &ids, CutMode mode, const PlannedNode *plan, int64_t n,
                     const int64_t *positions) {
    for (int64_t g = 0; g < n; ++g) {
        const PlannedNode &node = plan[g];
        if (mode == CutMode::kNone && node.positions >= 0) {
            const int64_t *chosen = positions + node.positions;
            ids.insert(ids.end(), chosen, chosen + node.num_positions);
        } else if (mode != CutMode::kWindow || node.positions >= 0) {
            const size_t at = ids.size();
            ids.resize(at + static_cast<size_t>(node.last - node.first));
            std::iota(ids.begin() + static_cast<std::ptrdiff_t>(at), ids.end(), node.first);
        }
    }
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
    EdgeCursor cursor{
        {&edge_type_keys[edge], &type_names[slots.source], &type_names[slots.destination],
         colptr_view.data(), colptr_view.size(), row[slots.key].data(), row[slots.key].size(),
         timed ? node_time[slots.source].data() : nullptr,
         timed ? node_time[slots.source].size() : 0},
        &state.local_nodes[slots.destination],
        &state.local_index_maps[slots.source],
        &state.local_nodes[slots.source],
        &sampled_rows[slots.key],
        &sampled_cols[slots.key],
        &num_sampled_edges[slots.key].back(),
        state.edge_ids ? &(*state.edge_ids)[slots.key] : nullptr};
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
    prefetch_colptr(cursor, cursor.frontier_nodes->data(), begin, std::min(end, begin + kChunk));
    int64_t i = begin;
    while (i < end) {
        if (state.stop && state.stop->poll()) {
            state.stop->raise_if_stopped();
        }
        const int64_t last = std::min(end, i + kChunk);
        i += expand_chunk(cursor, cut, state, i, last, end);
        if (i < last) {
            // a chunk cut short
            prefetch_colptr(cursor, cursor.frontier_nodes->data(), i, std::min(end, i + kChunk));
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
    const int64_t *row_ids = cursor.row;
    PlannedNode *plan = state.plan;
    std::vector<int64_t> &positions = state.positions;
    positions.clear();
    // Held in locals: read through the reference, they are loaded again for every node, since
    // the stores of the record could, as far as the compiler knows, have changed them.
    const CutMode mode = cut.mode;
    const int64_t fan_out = cut.fan_out;

    // 1 and 2. Locate every neighbourhood, up to the first node that a check refuses, which
    // raises its error when it is the chunk's first; Floyd's draw advances the generator here,
    // in frontier order.
    const int64_t n = locate_chunk(
        cursor, cut, nodes, first, last, frontier_end, plan, state.searches,
        [&](PlannedNode &node, int64_t start, int64_t degree) {
            node.positions = static_cast<int64_t>(positions.size());
            choose_positions(state, start, degree, fan_out, positions);
            node.num_positions = fan_out;
            for (size_t q = static_cast<size_t>(node.positions); q < positions.size(); ++q) {
                __builtin_prefetch(row_ids + positions[q]);
            }
            return positions.size() < kMaxPlannedPositions;  // else the rest waits a chunk
        });

    // 3. Record, in frontier order, into room made once for the chunk.
    int64_t most = 0;
    for (int64_t g = 0; g < n; ++g) {
        const PlannedNode &node = plan[g];
        const int64_t span = node.last - node.first;
        switch (mode) {
            case CutMode::kNone:
                most += node.positions < 0 ? span : node.num_positions;
                break;
            case CutMode::kLatest:
                most += fan_out > 0 ? std::min(span, fan_out) : span;
                break;
            case CutMode::kWindow:
                most += node.positions < 0 ? 0 : span;
                break;
        }
    }
    EdgeRoom room(cursor, most);
    for (int64_t g = 0; g < n; ++g) {
        PlannedNode &node = plan[g];
        switch (mode) {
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
                    take_latest(cursor, room, fan_out, node);
                }
                break;
            case CutMode::kWindow:
                if (node.positions >= 0) {  // a window that is not empty by its bounds alone
                    take_window(cursor, room, node);
                }
                break;
        }
    }
    if (cursor.ids) {
        record_edge_ids(*cursor.ids, mode, plan, n, positions.data());
    }
    return n;
}

// ---------------------------------------------------------------------------------------------
// Floyd's draw.

[[gnu::noinline]] void NeighborSampler::choose_positions(CallState &state, int64_t start,
                                                         int64_t degree, int64_t k,
                                                         std::vector<int64_t> &positions) {
    // The chosen positions are kept in a set of k entries instead of a mark per position, so
    // the cost is in proportion to k, not to the degree; the positions drawn are the same.
    const size_t base = positions.size();
    positions.resize(base + static_cast<size_t>(k));
    floyd_draw([this] { return static_cast<uint32_t>(generator()); }, start, degree, k,
               positions.data() + base, state.marks);
}

}  // namespace velmora
