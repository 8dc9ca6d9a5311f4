#include "binding/threaded_sampler.hpp"

#include <new>
#include <utility>

#include "binding/companion_arguments.hpp"
#include "binding/unlocked_request.hpp"

namespace velmora {

ThreadedSampler::ThreadedSampler(const std::vector<std::string> &node_types,
                                 const std::vector<EdgeType> &edge_types, PythonGraph graph,
                                 const std::vector<EdgeExtras> &extras, int seed,
                                 size_t num_threads)
    // The sampler takes copies of the type lists and of the views (a few names and pointers
    // per type): the modes' graph is made from them too.
    : BoundSampler(node_types, edge_types, PythonGraph{graph.arrays, std::move(graph.owners)},
                   seed),
      modes(node_types, edge_types, graph.arrays, extras),
      passes(num_threads) {
    sampler.set_extra_call_state(this);
}

void ThreadedSampler::abandon_in_child() noexcept {
    passes.abandon_in_child();
    new (&edge_ids) std::vector<Int64List>();
    new (&mode_state) ModeState();
}

size_t ThreadedSampler::kept_bytes() const {
    size_t bytes = passes.kept_bytes() + arrays.pool().kept_bytes() + mode_state.kept_bytes();
    for (const Int64List &ids : edge_ids) {
        bytes += ids.capacity() * sizeof(int64_t);
    }
    return bytes;
}

namespace {

TemporalStrategy strategy_of(const std::string &name) {
    if (name == "last") {
        return TemporalStrategy::kLast;
    }
    if (name == "uniform") {
        return TemporalStrategy::kUniform;
    }
    throw py::value_error("temporal_strategy must be 'last' or 'uniform', not '" + name + "'.");
}

// `run(request)` runs the call, without the interpreter lock, on velmora's request over the
// call's arguments.
template <typename Run>
py::tuple run_unlocked(ThreadedSampler &self, const SampleArguments &arguments,
                       const CallOptions &options, Run &&run) {
    PythonSampleRequest request(self.sampler, arguments);
    UnlockedRequest unlocked(self, request, options);
    {
        const py::gil_scoped_release release;
        run(unlocked);
    }
    return unlocked.take_result();
}

}  // namespace

py::tuple sample_threaded(ThreadedSampler &self, const SampleArguments &arguments,
                          const SampleKeywords &keywords) {
    require_constructed(self, "Sampler.sample() was called");
    const TemporalStrategy strategy = strategy_of(keywords.temporal_strategy);
    if (keywords.induced && keywords.disjoint) {
        throw py::value_error(
            "induced=True returns every edge between the nodes of one subgraph shared by all "
            "seeds: it needs disjoint=False.");
    }
    const std::string &entity_table = arguments.entity_table;
    if (!keywords.more_seeds.is_none() && self.modes.node_type_index.count(entity_table) == 0) {
        throw py::value_error("Invalid entity table '" + entity_table + "'.");
    }
    const PythonMoreSeeds more = read_more_seeds(self.modes, keywords.more_seeds, entity_table,
                                                 keywords.disjoint, arguments.seed_time);
    std::vector<Int64List> *ids = keywords.return_edge_ids ? &self.edge_ids : nullptr;
    if (!keywords.disjoint || keywords.replace || self.modes.has_extras) {
        const ModeOptions options{keywords.disjoint, keywords.replace, strategy, keywords.induced};
        return run_unlocked(self, arguments, CallOptions{false, strategy, ids, keywords.edge_index},
                            [&](UnlockedRequest &request) {
                                ModeCall call(self.modes, self.mode_state, options, &self.passes,
                                              ids);
                                call.run(self.sampler, request, entity_table, more.seeds);
                            });
    }
    // One thread with the latest neighbours: the plain loop, which keeps the edge ids too.
    const bool use_passes = self.passes.num_threads() > 1 || strategy != TemporalStrategy::kLast;
    return run_unlocked(
        self, arguments, CallOptions{use_passes, strategy, ids, keywords.edge_index},
        [&](UnlockedRequest &request) {
            self.sampler.sample(request, entity_table, use_passes ? &self.passes : nullptr, ids);
        });
}

}  // namespace velmora
