// One sample call of the sampling modes: the setup and the seeds, the hop loop, and each
// pass's run over its chunks and its record (the picks: chunk_pick.hpp; the working state:
// mode_state.cpp).

#include "modes/mode_call.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>

#include "call/call_state.hpp"
#include "call/errors.hpp"
#include "call/read_once.hpp"
#include "call/record.hpp"
#include "modes/chunk_pick.hpp"

namespace velmora {

namespace {

// The picks of a pass that the calling thread would take at least this long over, after its
// first chunk, are worth the threads. Below it they cost more than they save: on a 10k-node
// graph that fits in the cache (benchmarks/bench_sample.py's scenario 4), a shared subgraph of
// 512 seeds with fan-outs [10, 5] took 1.14-1.20x the time of one thread at 8 threads, and 4-6x
// its CPU, with every pass on the threads; the picks are cheap there, while the record, on the
// calling thread, reads every pick from the core that made it. A process whose bound of seeds
// for threads is 0 (the tests': ParallelPasses::use_threads_from) puts every pass of more than
// one chunk on the threads.
constexpr auto kThreadsPayFrom = std::chrono::microseconds(200);

// With node times, a non-empty seed_time gives every seed its time.
void check_seed_count(bool is_temporal, int64_t num_seeds, int64_t num_seed_times) {
    if (is_temporal && num_seed_times > 0 && num_seed_times != num_seeds) {
        throw std::runtime_error("'seed_node' and 'seed_time' size mismatch.");
    }
}

}  // namespace

ModeCall::ModeCall(const ModeGraph &graph, ModeState &state, ModeOptions options,
                   ParallelPasses *threads, std::vector<Int64List> *edge_ids)
    : graph_(graph), options_(options), threads_(threads), edge_ids_(edge_ids), state_(state) {}

ModeCall::~ModeCall() = default;

void ModeCall::run(NeighborSampler &sampler, SampleRequest &request,
                   const std::string &entity_table, const std::vector<MoreSeeds> &more_seeds) {
    stops_ = request.stops_on_request();
    NeighborSampler::Hold hold(sampler, request);
    // Whatever happens, the state keeps no more than this call used (before the hold goes),
    // and the threads sleep as soon as the call is over: left to spin for the next pass, as
    // between the passes of a call, they would burn a millisecond of every core after each
    // call, and back-to-back calls would never let them sleep. Only the pool rests: the
    // threaded loop's own lists keep the size its last call gave them, for its next call.
    struct EndOfCall {
        ModeState &state;
        ParallelPasses *threads;
        ~EndOfCall() {
            state.end();
            if (threads) {
                threads->rest();
            }
        }
    } end_of_call{state_, threads_};
    const size_t entity_slot = setup(request, entity_table);
    place_seeds(request, entity_slot);
    const auto num_entity_seeds = static_cast<int64_t>(state_.nodes[entity_slot].size());
    state_.num_sampled_nodes[entity_slot][0] = num_entity_seeds;
    const int64_t num_seeds = place_more_seeds(more_seeds, num_entity_seeds);
    refuse_weighted_latest();
    use_threads_ =
        threads_ && threads_->num_threads() > 1 && num_seeds >= ParallelPasses::threads_from();
    // The call's only draw from the generator, at the same point of every call that gets
    // this far, whatever it samples and however it fails afterwards.
    call_key_ = hold.draw_call_key();
    run_hops(request);
    if (options_.induced) {
        induce();
    }
    SampleResults results{state_.num_sampled_nodes, state_.nodes,        state_.num_sampled_edges,
                          state_.sampled_cols,      state_.sampled_rows, false};
    request.deliver(results);
}

size_t ModeCall::setup(SampleRequest &request, const std::string &entity_table) {
    // The argument checks come first: a call refused here changes nothing.
    const SeedLengths lengths = request.check_arguments();
    const auto entity = graph_.node_type_index.find(entity_table);
    if (entity == graph_.node_type_index.end()) {
        throw std::runtime_error("Invalid entity table '" + entity_table + "'.");
    }
    check_seed_count(graph_.is_temporal, lengths.nodes, lengths.times);

    state_.begin(graph_.type_names.size(), graph_.registered_types, graph_.key_count);
    if (edge_ids_) {
        edge_ids_->resize(graph_.key_count);
        for (Int64List &ids : *edge_ids_) {
            ids.clear();
        }
    }

    // Every edge type is exactly one of count-based and window; the hop count is the longest
    // fan-out list or window table. Windows need times: the source type's, or the edges' own.
    for (size_t e = 0; e < graph_.edges.size(); ++e) {
        const ModeEdge &edge = graph_.edges[e];
        const EdgeTypeRequest table = request.edge_type(e);
        num_hops_ = std::max(num_hops_, table.num_rows);
        windows_.push_back(table.is_window);
        if (!table.is_window) {
            continue;
        }
        if (!graph_.has_node_time[edge.source] && !edge.edge_time) {
            throw std::runtime_error("'sampling_time_offsets' contains '" + *edge.key + "' but " +
                                     graph_.source_types[e] + " is not included in 'node_time'.");
        }
        if (table.num_columns != 2) {
            throw std::runtime_error("'sampling_time_offsets' at '" + *edge.key +
                                     "' does not have shape (N, 2).");
        }
    }
    check_hop_count(num_hops_, graph_.registered_types, graph_.key_count);
    return entity->second;
}

void ModeCall::place_seeds(SampleRequest &request, size_t entity_slot) {
    const Seeds placed = request.seeds();
    const Int64View seeds = placed.nodes;
    check_seed_count(graph_.is_temporal, seeds.size(), placed.num_times);
    const int64_t n = seeds.size();
    const bool timed =
        graph_.is_temporal && n > 0 && (placed.num_times > 0 || graph_.has_node_time[entity_slot]);
    if (timed && !options_.disjoint) {
        throw std::invalid_argument(
            "disjoint=False samples one subgraph shared by all seeds, which cannot respect a "
            "time per seed: this call has seed times (from seed_time or the entity table's "
            "node_time), so it needs disjoint=True.");
    }
    state_.frontier_ranges[entity_slot] = {0, n};
    NodeList &nodes = state_.nodes[entity_slot];
    nodes.reserve(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        // Every position is a seed of its own, also when a node id repeats.
        nodes.push_back(NodeRef{i, read_once(seeds.data() + i)});
    }
    // Disjoint: a subgraph per seed, whose seed the map knows without storing it. Shared: one
    // subgraph (batch 0), the seeds stored, each position its local index; a repeated id is
    // reached again at its first position.
    for (size_t slot = 0; slot < state_.maps.size(); ++slot) {
        const bool seeds_of_slot = options_.disjoint && slot == entity_slot;
        state_.maps[slot].start(options_.disjoint ? n : 1, seeds_of_slot ? &nodes : nullptr,
                                &state_.arena);
    }
    if (!options_.disjoint) {
        LocalIndexMap &map = state_.maps[entity_slot];
        LocalIndexMap::Batch shared = map.batch(0);
        shared.reserve(static_cast<uint64_t>(n));
        for (int64_t i = 0; i < n; ++i) {
            map.count = i;  // the position, also after a repeated id took none
            shared.insert_reserved(nodes[static_cast<size_t>(i)].node);
        }
        map.count = n;
    }
    if (!timed) {
        return;
    }
    state_.seed_times.resize(static_cast<size_t>(n));
    if (placed.num_times > 0) {
        const Int64View times = request.seed_times();  // as long as seed_node (checked)
        std::copy(times.data(), times.data() + n, state_.seed_times.begin());
        return;
    }
    const Int64View &times = graph_.node_time[entity_slot];
    for (int64_t i = 0; i < n; ++i) {
        const int64_t v = nodes[static_cast<size_t>(i)].node;
        if (static_cast<uint64_t>(v) >= static_cast<uint64_t>(times.size())) {
            throw_seed_outside_node_time(graph_.type_names[entity_slot], i, v, times.size());
        }
        state_.seed_times[static_cast<size_t>(i)] = times[v];
    }
}

// The seeds of further node types in a shared call, after the entity table's: each type's
// numbered from 0 in its own type, the positions (the `batch` of a shared subgraph) going on
// from `first_position` across the types in order. Returns the count of every seed placed.
int64_t ModeCall::place_more_seeds(const std::vector<MoreSeeds> &more_seeds,
                                   int64_t first_position) {
    int64_t position = first_position;
    for (const MoreSeeds &typed : more_seeds) {
        if (options_.disjoint) {
            throw std::invalid_argument(
                "Seeds of several node types sample one shared subgraph: they need "
                "disjoint=False.");
        }
        const int64_t n = typed.nodes.size();
        if (graph_.is_temporal && n > 0 && graph_.has_node_time[typed.slot]) {
            throw std::invalid_argument(
                "disjoint=False samples one subgraph shared by all seeds, which cannot respect a "
                "time per seed: the seeds of '" +
                graph_.type_names[typed.slot] +
                "' have times (that node type's node_time), so they need disjoint=True.");
        }
        NodeList &nodes = state_.nodes[typed.slot];
        LocalIndexMap &map = state_.maps[typed.slot];
        LocalIndexMap::Batch shared = map.batch(0);
        nodes.reserve(static_cast<size_t>(n));
        shared.reserve(static_cast<uint64_t>(n));
        for (int64_t i = 0; i < n; ++i) {
            const int64_t v = read_once(typed.nodes.data() + i);
            nodes.push_back(NodeRef{position + i, v});
            map.count = i;  // as for the entity table's seeds: a repeated id keeps its first
            shared.insert_reserved(v);
        }
        map.count = n;
        state_.frontier_ranges[typed.slot] = {0, n};
        state_.num_sampled_nodes[typed.slot][0] = n;
        position += n;
    }
    return position;
}

// The latest k of a neighbourhood are a cut by time alone, which leaves weights nothing to
// choose among (k of k), and no rule that lets weights bias which of the latest are taken is
// sound for every k: a timed call that takes the latest neighbours of a weighted edge type is
// refused, before it draws, rather than ignoring the weights. 'uniform' draws by weight among
// the admissible; a window takes all of its neighbours.
void ModeCall::refuse_weighted_latest() const {
    if (state_.seed_times.empty() || options_.strategy != TemporalStrategy::kLast) {
        return;
    }
    for (size_t e = 0; e < graph_.edges.size(); ++e) {
        const ModeEdge &edge = graph_.edges[e];
        const bool timed = edge.edge_time || graph_.has_node_time[edge.source];
        if (edge.edge_weight && timed && !windows_[e]) {
            throw std::invalid_argument(
                "Edge type '" + *edge.key +
                "' has edge weights, which cannot choose among the latest neighbours that "
                "temporal_strategy='last' takes in a call with seed times: sample it with "
                "temporal_strategy='uniform' (weighted draws among the neighbours not later than "
                "the seed), or without seed times.");
        }
    }
}

void ModeCall::run_hops(SampleRequest &request) {
    // Hops in order, edge types in `edge_types` order, frontier nodes in local-index order.
    for (uint64_t hop = 0; hop < num_hops_; ++hop) {
        for (size_t e = 0; e < graph_.edges.size(); ++e) {
            const ModeEdge &edge = graph_.edges[e];
            if (!edge.registered) {
                // The frontier of a type outside node_types does not exist.
                throw std::out_of_range("unordered_map::at");
            }
            state_.num_sampled_edges[edge.key_slot].push_back(0);
            expand(e, request.hop_parameters(e, hop, num_hops_), hop);
            if (stops_) {
                request.check_stop();
            }
        }
        end_hop();
    }
}

void ModeCall::end_hop() {
    move_frontiers(graph_.node_type_slot, state_.nodes, state_.frontier_ranges,
                   state_.num_sampled_nodes);
}

void ModeCall::expand(size_t e, const HopParameters &parameters, uint64_t hop) {
    const ModeEdge &edge = graph_.edges[e];
    const auto [begin, end] = state_.frontier_ranges[edge.destination];
    const bool timed = edge.edge_time || graph_.has_node_time[edge.source];
    const bool temporal = timed && !state_.seed_times.empty();
    if (begin == end || (parameters.is_window && !temporal) ||
        (!parameters.is_window && parameters.fan_out == 0)) {
        return;
    }
    PassCut cut = PassCut::kAll;
    if (temporal) {
        cut = parameters.is_window                           ? PassCut::kWindow
              : options_.strategy == TemporalStrategy::kLast ? PassCut::kLatest
                                                             : PassCut::kAdmissible;
    }
    const int64_t fan_out = parameters.is_window ? -1 : parameters.fan_out;
    const Pass pass{&edge,
                    e,
                    hop,
                    TimeCut{cut, fan_out, parameters.start_offset, parameters.end_offset,
                            state_.seed_times.data()},
                    PickRule{fan_out, edge.edge_weight},
                    begin,
                    end,
                    cut != PassCut::kAll && !edge.edge_time,
                    &state_.nodes[edge.destination],
                    call_key_};
    if (options_.replace && fan_out > 0) {
        check_draw_count(pass);
    }
    if (pick_all(pass)) {
        return;  // recorded as the chunks were picked
    }
    for (size_t c = 0; begin + static_cast<int64_t>(c) * kChunkNodes < end; ++c) {
        record_chunk(pass, *state_.chunks[c], begin + static_cast<int64_t>(c) * kChunkNodes);
    }
}

// Draws with replacement are bounded by the fan-out alone, not by the neighbourhoods: a
// fan-out of 2**31 would fill the memory before the pass ended. A pass whose draws need more
// bytes than the machine has memory and swap can never complete, and is refused before it
// picks, as a call of too many hops is: 32 bytes a draw (its row position and id while the
// pass runs, its row and col in the result), for each frontier node with any neighbour (its
// time cut may take fewer). The neighbourhoods are read only when the frontier's draws could
// pass 1 GiB.
void ModeCall::check_draw_count(const Pass &pass) const {
    constexpr long double kBytesPerDraw = 32.0L;
    const auto fan_out = static_cast<long double>(pass.rule.fan_out);
    if (memory_for_refusal(kBytesPerDraw * fan_out *
                           static_cast<long double>(pass.end - pass.begin)) == 0.0L) {
        return;
    }
    const ModeEdge &edge = *pass.edge;
    const NodeList &frontier = state_.nodes[edge.destination];
    const auto num_columns = static_cast<uint64_t>(std::max<int64_t>(edge.colptr_size - 1, 0));
    int64_t drawing = 0;  // nodes with a neighbour; the others' errors come from their picks
    for (int64_t j = pass.begin; j < pass.end; ++j) {
        const int64_t v = frontier[static_cast<size_t>(j)].node;
        if (static_cast<uint64_t>(v) < num_columns &&
            read_once(edge.colptr + v) < read_once(edge.colptr + v + 1)) {
            ++drawing;
        }
    }
    const long double needed = kBytesPerDraw * fan_out * static_cast<long double>(drawing);
    const long double available = memory_for_refusal(needed);
    if (available == 0.0L) {
        return;
    }
    throw CallTooLarge("'" + *edge.key + "' draws " + std::to_string(pass.rule.fan_out) +
                       " neighbours with replacement (num_neighbors at hop " +
                       std::to_string(pass.hop) + ") for each of " + std::to_string(drawing) +
                       " nodes with neighbours: the draws alone would take " +
                       std::to_string(static_cast<unsigned long long>(std::min(needed, 1.8e19L))) +
                       " bytes, more than the " +
                       std::to_string(static_cast<unsigned long long>(available)) +
                       " bytes of memory and swap of this machine.");
}

// Returns whether the chunks were recorded too.
bool ModeCall::pick_all(const Pass &pass) {
    const auto num_chunks =
        static_cast<size_t>((pass.end - pass.begin + kChunkNodes - 1) / kChunkNodes);
    while (state_.chunks.size() < num_chunks) {
        state_.chunks.push_back(std::make_unique<Chunk>());
    }
    state_.chunks_used = std::max(state_.chunks_used, num_chunks);
    const bool weighted = pass.rule.weights != nullptr;
    const auto task = [this, &pass, weighted](size_t c) {
        Chunk &chunk = *state_.chunks[c];
        const int64_t first = pass.begin + static_cast<int64_t>(c) * kChunkNodes;
        const int64_t last = std::min(pass.end, first + kChunkNodes);
        if (options_.replace) {
            weighted ? pick_chunk<WeightedWithReplacement>(pass, chunk, first, last)
                     : pick_chunk<UniformWithReplacement>(pass, chunk, first, last);
        } else {
            weighted ? pick_chunk<WeightedPick>(pass, chunk, first, last)
                     : pick_chunk<UniformPick>(pass, chunk, first, last);
        }
    };
    // The first chunk runs on the calling thread, timed: the others go to the threads only when
    // they would take the calling thread alone long enough to pay for waking them and for
    // handing their picks back to the record (kThreadsPayFrom).
    size_t next = 0;  // the first chunk not yet picked
    bool recorded = false;
    std::exception_ptr record_error;
    if (use_threads_ && num_chunks > 1) {
        const auto start = std::chrono::steady_clock::now();
        task(0);
        next = 1;
        const auto rest = (std::chrono::steady_clock::now() - start) * (num_chunks - 1);
        const bool forced = ParallelPasses::threads_from() == 0;
        if (!state_.chunks[0]->error && (forced || rest >= kThreadsPayFrom)) {
            if (pass.edge->source != pass.edge->destination) {
                record_error = pick_and_record(pass, num_chunks, task);
                recorded = true;
            } else {
                // The record adds to the frontier's own list, which the picks read: it waits.
                threads_->for_each(num_chunks - 1, [&task](size_t t) { task(t + 1); });
            }
            next = num_chunks;
        }
    }
    if (next < num_chunks) {
        record_error = record_as_picked(pass, next, num_chunks, task);
        recorded = true;
    }
    // The first refused node in frontier order raises its error, however the chunks ran.
    for (size_t c = 0; c < num_chunks; ++c) {
        if (state_.chunks[c]->error) {
            std::rethrow_exception(state_.chunks[c]->error);
        }
    }
    if (record_error) {
        std::rethrow_exception(record_error);
    }
    return recorded;
}

// The chunks from `picked` on picked on the calling thread, each recorded as soon as it is
// picked, in frontier order: the record's work on one chunk then overlaps the misses of the
// reads that its picks left in flight (the next chunk's colptr entries), as the plain loop's
// record does. (In a pass from a type to itself, the next chunk's picks read the frontier
// through its list, which the record may have moved.) The picks stop
// at the first chunk that a refused node ended; after a record that failed, the chunks left
// are only picked, for the error of a refused node, which comes first.
template <typename Task>
std::exception_ptr ModeCall::record_as_picked(const Pass &pass, size_t picked, size_t num_chunks,
                                              const Task &task) {
    std::exception_ptr error;
    for (size_t c = 0; c < num_chunks; ++c) {
        if (c >= picked) {
            task(c);
        }
        const Chunk &chunk = *state_.chunks[c];
        if (chunk.error) {
            break;
        }
        if (!error) {
            try {
                record_chunk(pass, chunk, pass.begin + static_cast<int64_t>(c) * kChunkNodes);
            } catch (...) {
                error = std::current_exception();
            }
        }
    }
    return error;
}

// The chunks after the first picked on the threads, and recorded meanwhile, in frontier order,
// by the task that takes the record: it records every chunk whose picks are complete, and
// picks the next chunk to record itself when no task has taken it, so that it never waits for
// a chunk that no running thread holds. The record stops at the first chunk
// that a refused node ended; the pass raises its error. Only for a pass whose source type is
// not its destination type: the record then writes nothing that the picks read.
template <typename Task>
std::exception_ptr ModeCall::pick_and_record(const Pass &pass, size_t num_chunks,
                                             const Task &task) {
    const uint64_t stamp = ++state_.passes;
    state_.chunks[0]->picked_in.store(stamp, std::memory_order_relaxed);  // picked by the caller
    std::atomic<size_t> next_pick{1};
    const auto pick_next = [&]() {
        const size_t c = next_pick.fetch_add(1, std::memory_order_relaxed);
        if (c >= num_chunks) {
            return false;
        }
        task(c);
        state_.chunks[c]->picked_in.store(stamp, std::memory_order_release);
        return true;
    };
    std::exception_ptr error;  // of the record (out of memory, say): a task must not throw
    const auto record = [&]() {
        size_t c = 0;
        while (c < num_chunks) {
            const Chunk &chunk = *state_.chunks[c];
            if (chunk.picked_in.load(std::memory_order_acquire) != stamp) {
                // The record is the longer part: it picks only a chunk that it needs next and
                // that no task has taken, and otherwise waits for the task that holds it.
                if (next_pick.load(std::memory_order_relaxed) > c || !pick_next()) {
#if defined(__x86_64__) || defined(__i386__)
                    __builtin_ia32_pause();
#endif
                }
                continue;
            }
            if (chunk.error) {
                return;
            }
            record_chunk(pass, chunk, pass.begin + static_cast<int64_t>(c) * kChunkNodes);
            ++c;
        }
    };
    const size_t num_tasks = std::min(num_chunks, threads_->num_threads());
    threads_->for_each(num_tasks, [&](size_t t) {
        if (t > 0) {
            while (pick_next()) {
            }
            return;
        }
        try {
            record();
        } catch (...) {
            error = std::current_exception();
            while (pick_next()) {  // the chunks left still need their picks and errors
            }
        }
    });
    return error;
}

void ModeCall::record_chunk(const Pass &pass, const Chunk &chunk, int64_t first) {
    const ModeEdge &edge = *pass.edge;
    NodeList &sources = state_.nodes[edge.source];
    LocalIndexMap &map = state_.maps[edge.source];
    const size_t count = chunk.positions.size();
    Int64List &rows = state_.sampled_rows[edge.key_slot];
    Int64List &cols = state_.sampled_cols[edge.key_slot];
    const size_t base = rows.size();
    rows.resize(base + count);
    cols.resize(base + count);
    EdgeOut out{rows.data() + base, cols.data() + base, nullptr};  // the ids: below
    const int64_t *neighbors = chunk.ids.data();
    int64_t at = 0;
    for (size_t g = 0; g < chunk.ends.size(); ++g) {
        const int64_t j = first + static_cast<int64_t>(g);
        // Read by index: with a relation from a type to itself, the frontier's own list grows
        // (and may move) as new nodes are recorded.
        const int64_t batch = state_.nodes[edge.destination][static_cast<size_t>(j)].batch;
        const int64_t end = chunk.ends[g];
        LocalIndexMap::Batch seen = map.batch(options_.disjoint ? batch : 0);
        seen.reserve(static_cast<uint64_t>(end - at));
        // The picks are node ids already: the record reads them as a row of their own.
        record_node(map_numbering(seen, sources, batch), neighbors, Stretch{at, end}, j, out);
        at = end;
    }
    if (edge_ids_) {
        Int64List &ids = (*edge_ids_)[edge.key_slot];
        ids.insert(ids.end(), chunk.positions.begin(), chunk.positions.end());
    }
    state_.num_sampled_edges[edge.key_slot].back() += static_cast<int64_t>(count);
}

}  // namespace velmora
