// One sample call: setup, the hop loop, the delivery of its results, and the frontier loop of
// one pass with its neighbour draw.

#include "call/sample_call.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <stdexcept>

#include "call/call_stop.hpp"
#include "call/errors.hpp"
#include "call/frontier_chunk.hpp"
#include "call/read_once.hpp"
#include "call/record.hpp"
#include "call/time_window.hpp"

namespace velmora {

// What a call's end puts back, successful or not: nothing of it stays but memory in proportion
// to what it used. Ends while the sampler is still held.
class SampleCall::End {
public:
    End(SampleCall &call, const CallSetup &setup) : call_(call), setup_(setup) {
        call_.generator_ = setup.generator;
        call_.uniform_ = setup.strategy == TemporalStrategy::kUniform;
        call_.state_.edge_ids = setup.edge_ids;
        call_.state_.stop = setup.stop;
    }
    ~End() {
        if (setup_.stop && setup_.stop->forked()) {
            // A child forked while the sampler's threads may have been changing the call's
            // lists and tables: the sampler leaves them as they are, and fresh ones replace
            // them (sample_graph).
            return;
        }
        CallState &state = call_.state_;
        state.stop = nullptr;
        // A call that fails leaves nothing behind: the containers are empty between calls.
        if (setup_.passes) {
            setup_.passes->take_back_results(call_);
        }
        state.release_results();
        state.end();
        if (setup_.passes) {
            setup_.passes->end();
        }
        call_.generator_ = nullptr;
    }
    End(const End &) = delete;
    End &operator=(const End &) = delete;

private:
    SampleCall &call_;
    const CallSetup &setup_;
};

namespace {

// With node times, a non-empty seed_time gives every seed its time, so it must be as long as
// seed_node.
void check_seed_count(bool is_temporal, int64_t num_seeds, int64_t num_seed_times) {
    if (is_temporal && num_seed_times > 0 && num_seed_times != num_seeds) {
        throw std::runtime_error("'seed_node' and 'seed_time' size mismatch.");
    }
}

// The frontier of a type outside node_types does not exist.
[[noreturn]] void throw_unregistered_destination() { throw std::out_of_range("unordered_map::at"); }

}  // namespace

void sample_graph(NeighborSampler &sampler, SampleRequest &request, const std::string &entity_table,
                  ThreadedLoop *threads, std::vector<Int64List> *edge_ids,
                  TemporalStrategy strategy) {
    // How the call stops at its request's asking: made before the sampler is held, and let go
    // of after.
    std::optional<CallStop> stop;
    if (request.stops_on_request()) {
        stop.emplace(request);
    }
    NeighborSampler::Hold hold(sampler, request);
    // Ends before the hold does: a child forked while the sampler's threads may have been
    // changing the call's lists and tables leaves them as they are, and fresh ones replace them.
    struct AbandonIfForked {
        NeighborSampler::Hold &hold;
        const std::optional<CallStop> &stop;
        ~AbandonIfForked() {
            if (stop && stop->forked()) {
                hold.abandon_working_state();
            }
        }
    } abandon_if_forked{hold, stop};
    std::unique_ptr<KeptCall> &kept = hold.kept_call();
    if (!kept) {
        kept = std::make_unique<SampleCall>(sampler.graph());
    }
    static_cast<SampleCall &>(*kept).run(
        request, entity_table,
        CallSetup{&hold.generator(), stop ? &*stop : nullptr, threads, edge_ids, strategy});
}

void SampleCall::run(SampleRequest &request, const std::string &entity_table,
                     const CallSetup &setup) {
    const End end(*this, setup);

    // The argument checks come first: a call refused here changes nothing.
    const SeedLengths lengths = request.check_arguments();
    const size_t entity_slot = entity_slot_of(entity_table);
    check_seed_count(graph_.is_temporal, lengths.nodes, lengths.times);
    ThreadedLoop *passes =
        setup.passes && setup.passes->pays_for(lengths.nodes) ? setup.passes : nullptr;

    // Result containers and working state, then the edge type pass and the size check.
    state_.reset_results(graph_.registered_types, graph_.key_count);
    state_.begin(graph_.type_names.size(), graph_.registered_types);
    reserve_results();
    check_edge_types(request);
    check_hop_count(state_.num_hops, graph_.registered_types, graph_.key_count);

    // The seeds, their reference times, and their count. The node lists of the working state,
    // seeds first, are the node results as they stand.
    place_seeds(entity_slot, request);
    if (passes) {
        passes->begin(*this, entity_slot);
    }
    state_.num_sampled_nodes[entity_slot][0] =
        static_cast<int64_t>(state_.local_nodes[entity_slot].size());

    // Threads that need not wait for each other between passes, when no pass draws: that needs
    // every pass's parameters before the first. They are read ahead only where the reads run no
    // code of the caller's, so that nothing can tell them from reads made hop by hop; a read
    // that fails ends them, and its error comes where the hop loop would meet it.
    // (Not for calls of thousands of passes: their parameters would take more memory than the
    // counts the call's size check allows for.)
    constexpr uint64_t kMostPassesReadAhead = 4096;
    std::vector<HopParameters> read_ahead;
    std::exception_ptr read_error;
    const bool ahead = passes && passes->num_threads() > 1 &&
                       state_.num_hops * graph_.edge_types.size() <= kMostPassesReadAhead &&
                       request.hop_reads_run_no_code();
    if (ahead) {
        try {
            for (uint64_t hop = 0; hop < state_.num_hops; ++hop) {
                for (size_t e = 0; e < graph_.edge_types.size(); ++e) {
                    if (!graph_.destination_registered[e]) {
                        throw_unregistered_destination();
                    }
                    read_ahead.push_back(request.hop_parameters(e, hop, state_.num_hops));
                }
            }
        } catch (...) {
            read_error = std::current_exception();
        }
        if (passes->plan_whole(*this, read_ahead)) {
            const bool in_lent_room = passes->run_whole(*this, request, read_error);
            deliver_results(request, in_lent_room);
            return;
        }
    }

    run_hops(request, passes, ahead ? &read_ahead : nullptr, read_error);
    deliver_results(request, false);
}

size_t SampleCall::entity_slot_of(const std::string &entity_table) const {
    const auto entity = graph_.node_type_index.find(entity_table);
    if (entity == graph_.node_type_index.end()) {
        throw std::runtime_error("Invalid entity table '" + entity_table + "'.");
    }
    return entity->second;
}

void SampleCall::reserve_results() {
    // Room for as many edges as the last call had: successive calls of a training loop are
    // alike, and growing a list from empty copies it over and over. Room that this call does
    // not fill is never touched. An eighth more, for calls a little larger than the last. (The
    // node lists are the working state's own, which keeps its memory.)
    for (size_t slot = 0; slot < state_.edge_result_sizes.size(); ++slot) {
        const size_t room = state_.edge_result_sizes[slot] + state_.edge_result_sizes[slot] / 8;
        state_.sampled_rows[slot].reserve(room);
        state_.sampled_cols[slot].reserve(room);
    }
    if (state_.edge_ids) {
        clear_lists(*state_.edge_ids, graph_.key_count);
        for (size_t slot = 0; slot < graph_.key_count; ++slot) {
            (*state_.edge_ids)[slot].reserve(state_.sampled_rows[slot].capacity());
        }
    }
}

void SampleCall::check_edge_types(SampleRequest &request) {
    // Every edge type is exactly one of count-based and window, and the hop count is the
    // longest fan-out list or window table.
    for (size_t e = 0; e < graph_.edge_types.size(); ++e) {
        const std::string &key = graph_.edge_type_keys[e];
        const EdgeTypeRequest table = request.edge_type(e);
        state_.num_hops = std::max(state_.num_hops, table.num_rows);
        if (!table.is_window) {
            continue;
        }
        if (!graph_.has_node_time[graph_.edge_slots[e].source]) {
            throw std::runtime_error("'sampling_time_offsets' contains '" + key + "' but " +
                                     source_type(graph_.edge_types[e]) +
                                     " is not included in 'node_time'.");
        }
        if (table.num_columns != 2) {
            throw std::runtime_error("'sampling_time_offsets' at '" + key +
                                     "' does not have shape (N, 2).");
        }
    }
}

void SampleCall::place_seeds(size_t entity_slot, SampleRequest &request) {
    // Read where they are placed, and their lengths matched again: the request's earlier reads
    // may have run code that changed the seed arrays.
    const Seeds placed = request.seeds();
    const Int64View seeds = placed.nodes;
    check_seed_count(graph_.is_temporal, seeds.size(), placed.num_times);
    const int64_t n = seeds.size();
    state_.frontier_ranges[entity_slot] = {0, n};
    NodeList &nodes = state_.local_nodes[entity_slot];
    nodes.reserve(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        // Every position is its own seed, also when a node id repeats: batch i, local index i.
        nodes.push_back(NodeRef{i, seeds[i]});
    }
    for (size_t slot = 0; slot < state_.local_index_maps.size(); ++slot) {
        state_.local_index_maps[slot].start(n, slot == entity_slot ? &nodes : nullptr,
                                            &state_.arena);
    }

    // Reference times. Without node times they are never read, so a seed_time of another
    // length is then not read at all.
    if (!graph_.is_temporal || n == 0) {
        return;
    }
    if (placed.num_times > 0) {
        const Int64View times = request.seed_times();  // as long as seed_node (checked)
        state_.seed_times.assign(times.data(), times.data() + n);
    } else if (graph_.has_node_time[entity_slot]) {
        const Int64View &times = graph_.node_time[entity_slot];
        state_.seed_times.resize(static_cast<size_t>(n));
        for (int64_t i = 0; i < n; ++i) {
            const int64_t v = read_once(seeds.data() + i);
            if (static_cast<uint64_t>(v) >= static_cast<uint64_t>(times.size())) {
                throw_seed_outside_node_time(graph_.type_names[entity_slot], i, v, times.size());
            }
            state_.seed_times[static_cast<size_t>(i)] = times[v];
        }
    }
}

void SampleCall::run_hops(SampleRequest &request, ThreadedLoop *passes,
                          const std::vector<HopParameters> *read_ahead,
                          const std::exception_ptr &read_error) {
    // Hops in order, edge types in `edge_types` order, frontier nodes in local-index order.
    // Together with the draw order this fixes every local index.
    size_t read = 0;
    for (uint64_t hop = 0; hop < state_.num_hops; ++hop) {
        for (size_t e = 0; e < graph_.edge_types.size(); ++e, ++read) {
            if (!graph_.destination_registered[e]) {
                throw_unregistered_destination();
            }
            state_.num_sampled_edges[graph_.edge_slots[e].key].push_back(0);
            if (read_ahead && read == read_ahead->size()) {
                std::rethrow_exception(read_error);
            }
            const HopParameters parameters =
                read_ahead ? (*read_ahead)[read] : request.hop_parameters(e, hop, state_.num_hops);
            if (passes) {
                passes->expand(*this, e, parameters);
            } else {
                expand_edge_type(e, parameters);
            }
            if (state_.stop) {
                state_.stop->ask();
                state_.stop->raise_if_stopped();
            }
        }
        move_frontiers(graph_.node_type_slot, state_.local_nodes, state_.frontier_ranges,
                       state_.num_sampled_nodes);
    }
}

void SampleCall::deliver_results(SampleRequest &request, bool in_lent_room) {
    if (!in_lent_room) {
        // (A call that wrote into lent room set these from its counts: its lists are empty.)
        state_.edge_result_sizes.resize(graph_.key_count);
        for (size_t slot = 0; slot < graph_.key_count; ++slot) {
            state_.edge_result_sizes[slot] = state_.sampled_rows[slot].size();
        }
    }
    SampleResults results{state_.num_sampled_nodes, state_.local_nodes,  state_.num_sampled_edges,
                          state_.sampled_cols,      state_.sampled_rows, in_lent_room};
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
        out = EdgeOut{rows_.data() + base_, cols_.data() + base_, nullptr};
    }
    ~EdgeRoom() {
        const auto used = static_cast<size_t>(out.rows - (rows_.data() + base_));
        rows_.resize(base_ + used);
        cols_.resize(base_ + used);
    }
    EdgeRoom(const EdgeRoom &) = delete;
    EdgeRoom &operator=(const EdgeRoom &) = delete;

    EdgeOut out;  // the edge ids are kept apart: record_edge_ids

private:
    Int64List &rows_;
    Int64List &cols_;
    size_t base_;
};

template <typename Taken>
inline void record_taken(EdgeCursor &cursor, EdgeRoom &room, NodeRef frontier, int64_t dst_local,
                         const Taken &taken) {
    LocalIndexMap::Batch seen = cursor.map->batch(frontier.batch);
    seen.reserve(static_cast<uint64_t>(taken.size()));
    record_node(map_numbering(seen, *cursor.source_nodes, frontier.batch), cursor.row, taken,
                dst_local, room.out);
    *cursor.edge_count += taken.size();
}

inline void record_range(EdgeCursor &cursor, EdgeRoom &room, NodeRef frontier, int64_t dst_local,
                         int64_t first, int64_t last) {
    record_taken(cursor, room, frontier, dst_local, Stretch{first, last});
}

// Kept out of line, as choose_positions is: inlined into the chunk loop, the two make it larger
// and slower (about 2% more instructions on small in-cache draws).
[[gnu::noinline]] void record_positions(EdgeCursor &cursor, EdgeRoom &room, NodeRef frontier,
                                        int64_t dst_local, const int64_t *positions,
                                        int64_t count) {
    record_taken(cursor, room, frontier, dst_local, Chosen{positions, count});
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
        if (mode != CutMode::kWindow && node.positions >= 0) {  // drawn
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

PassShape SampleCall::pass_shape(size_t edge, const HopParameters &parameters) const {
    const SamplerGraph &g = graph_;
    const SamplerGraph::EdgeSlots slots = g.edge_slots[edge];
    const bool timed = g.has_node_time[slots.source];
    const bool temporal = timed && !state_.seed_times.empty();
    const Int64View &colptr = g.colptr[slots.key];
    const Int64View &row = g.row[slots.key];
    return PassShape{
        EdgeArrays{&g.edge_type_keys[edge], &g.type_names[slots.source],
                   &g.type_names[slots.destination], colptr.data(), colptr.size(), row.data(),
                   row.size(), timed ? g.node_time[slots.source].data() : nullptr,
                   timed ? g.node_time[slots.source].size() : 0},
        Cut{!temporal ? CutMode::kNone
                      : (parameters.is_window ? CutMode::kWindow : CutMode::kLatest),
            parameters.fan_out, parameters.start_offset, parameters.end_offset,
            state_.seed_times.data()},
        (parameters.is_window && !temporal) || (!parameters.is_window && parameters.fan_out == 0)};
}

void SampleCall::expand_edge_type(size_t edge, const HopParameters &parameters) {
    CallState &state = state_;
    const SamplerGraph::EdgeSlots slots = graph_.edge_slots[edge];
    const auto [begin, end] = state.frontier_ranges[slots.destination];
    if (begin == end) {
        return;
    }
    const PassShape shape = pass_shape(edge, parameters);
    if (shape.takes_nothing) {
        return;
    }
    EdgeCursor cursor{shape.edge,
                      &state.local_nodes[slots.destination],
                      &state.local_index_maps[slots.source],
                      &state.local_nodes[slots.source],
                      &state.sampled_rows[slots.key],
                      &state.sampled_cols[slots.key],
                      &state.num_sampled_edges[slots.key].back(),
                      state.edge_ids ? &(*state.edge_ids)[slots.key] : nullptr};
    const Cut &cut = shape.cut;
    uniform_pass_ = uniform_ && cut.mode == CutMode::kLatest;
    if (uniform_pass_) {
        pass_start_ = *generator_;
        pass_draws_ = 0;
    }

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
        i += expand_chunk(cursor, cut, i, last, end);
        if (i < last) {
            // a chunk cut short
            prefetch_colptr(cursor, cursor.frontier_nodes->data(), i, std::min(end, i + kChunk));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The frontier loop, a chunk at a time.

inline int64_t SampleCall::expand_chunk(EdgeCursor &cursor, const Cut &cut, int64_t first,
                                        int64_t last, int64_t frontier_end) {
    CallState &state = state_;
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
            choose_positions(start, degree, fan_out, positions);
            node.num_positions = fan_out;
            for (size_t q = static_cast<size_t>(node.positions); q < positions.size(); ++q) {
                __builtin_prefetch(row_ids + positions[q]);
            }
            return positions.size() < kMaxPlannedPositions;  // else the rest waits a chunk
        });

    if (uniform_pass_) {
        return draw_uniform_chunk(cursor, cut, n);
    }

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
// Uniform draws among the neighbours in time.

// In frontier order, as the threaded passes take them: a node's checks (its stretch's endpoint
// times; a stretch taken whole, every time in it), its draw of k when its stretch has more than
// k, and, before its record, a time for every neighbour it drew. A refused node ends the call
// once the nodes before it are recorded, with the generator where their draws leave it: a
// check of the endpoints refuses before the node draws; a drawn neighbour without a time after,
// so the generator goes back to the pass's start and on by the draws of the nodes before.
int64_t SampleCall::draw_uniform_chunk(EdgeCursor &cursor, const Cut &cut, int64_t n) {
    PlannedNode *plan = state_.plan;
    std::vector<int64_t> &positions = state_.positions;
    const int64_t k = cut.fan_out;
    const int64_t *row_ids = cursor.row;
    std::exception_ptr refused;
    int64_t ready = n;
    int64_t most = 0;
    for (int64_t g = 0; g < n; ++g) {
        PlannedNode &node = plan[g];
        const int64_t span = node.last - node.first;
        try {
            if (k >= 0 && k < span) {
                check_stretch_ends(cursor, node.first, node.last);
                node.positions = static_cast<int64_t>(positions.size());
                choose_positions(node.first, span, k, positions);
                node.num_positions = k;
                for (size_t q = static_cast<size_t>(node.positions); q < positions.size(); ++q) {
                    __builtin_prefetch(row_ids + positions[q]);
                }
                most += k;
            } else if (span > 0) {
                cut_stretch(cursor, /*keep=*/0, node.first, node.last);
                most += span;
            }
        } catch (...) {
            refused = std::current_exception();
            ready = g;
            break;
        }
    }
    {
        EdgeRoom room(cursor, most);
        for (int64_t g = 0; g < ready; ++g) {
            const PlannedNode &node = plan[g];
            if (node.positions >= 0) {
                const int64_t *chosen = positions.data() + node.positions;
                try {
                    check_drawn(cursor, chosen, k);
                } catch (...) {
                    *generator_ = pass_start_;
                    generator_->discard(pass_draws_);
                    throw;
                }
                pass_draws_ += static_cast<uint64_t>(k);
                record_positions(cursor, room, node.frontier, node.local, chosen, k);
            } else if (node.first != node.last) {
                record_range(cursor, room, node.frontier, node.local, node.first, node.last);
            }
        }
    }
    if (cursor.ids) {
        record_edge_ids(*cursor.ids, CutMode::kLatest, plan, ready, positions.data());
    }
    if (refused) {
        std::rethrow_exception(refused);
    }
    return ready;
}

// ---------------------------------------------------------------------------------------------
// Floyd's draw.

[[gnu::noinline]] void SampleCall::choose_positions(int64_t start, int64_t degree, int64_t k,
                                                    std::vector<int64_t> &positions) {
    // The chosen positions are kept in a set of k entries instead of a mark per position, so
    // the cost is in proportion to k, not to the degree; the positions drawn are the same.
    const size_t base = positions.size();
    positions.resize(base + static_cast<size_t>(k));
    std::mt19937 &generator = *generator_;
    floyd_draw([&generator] { return static_cast<uint32_t>(generator()); }, start, degree, k,
               positions.data() + base, state_.marks);
}

}  // namespace velmora
