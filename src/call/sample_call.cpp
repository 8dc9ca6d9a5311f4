// One sample call: setup, the hop loop and the delivery of its results (the frontier loop of
// one pass: frontier_loop.cpp).

#include "call/sample_call.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>

#include "call/call_stop.hpp"
#include "call/errors.hpp"
#include "call/read_once.hpp"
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

}  // namespace velmora
