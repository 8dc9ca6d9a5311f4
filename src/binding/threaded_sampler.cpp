#include "binding/threaded_sampler.hpp"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "binding/pooled_arrays.hpp"
#include "binding/python_values.hpp"
#include "binding/results.hpp"
#include "call/call_state.hpp"
#include "call/sample_call.hpp"
#include "call/sample_request.hpp"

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

// What one call of the companion's sampler asks of its loops and of its results. It is handed
// to the threaded loop by the call's first read, which runs once the call holds the sampler:
// a call of another thread may be running until then.
struct CallOptions {
    bool use_passes;  // the frontier loop is the passes' (velmora's loop, spread over threads)
    TemporalStrategy strategy;
    std::vector<Int64List> *edge_ids;  // where the edge ids go; null: not kept
    bool edge_index;                   // (2, E) arrays in place of rows and cols
};

// velmora's request over the same Python arguments, read with the interpreter lock taken back
// for every read. The call runs without it, so waiting for another thread's call on the same
// sampler needs no release. Its results take the companion's forms, over pooled memory.
class UnlockedRequest final : public SampleRequest {
public:
    UnlockedRequest(ThreadedSampler &self, PythonSampleRequest &request, CallOptions options)
        : self_(self), request_(request), options_(options) {}
    UnlockedRequest(const UnlockedRequest &) = delete;
    UnlockedRequest &operator=(const UnlockedRequest &) = delete;
    // What the pool keeps follows the last call that held the sampler: the blocks its arrays
    // took, none if it failed.
    ~UnlockedRequest() {
        if (held_sampler_) {
            self_.arrays.pool().set_bound(delivered_ ? pooled_ : 0);
        }
    }

    void lock_waiting(std::mutex &call_mutex) override { call_mutex.lock(); }
    SeedLengths check_arguments() override;
    EdgeTypeRequest edge_type(size_t edge) override {
        const py::gil_scoped_acquire gil;
        return request_.edge_type(edge);
    }
    Seeds seeds() override {
        const py::gil_scoped_acquire gil;
        return request_.seeds();
    }
    Int64View seed_times() override {
        const py::gil_scoped_acquire gil;
        return request_.seed_times();
    }
    HopParameters hop_parameters(size_t edge, uint64_t hop, uint64_t num_hops) override {
        const py::gil_scoped_acquire gil;
        return request_.hop_parameters(edge, hop, num_hops);
    }
    bool hop_reads_run_no_code() override {
        const py::gil_scoped_acquire gil;
        return request_.hop_reads_run_no_code();
    }
    bool lend_result_room(const ResultSizes &sizes, ResultRoom &room) override;
    void deliver(SampleResults &results) override;
    // A call runs without the interpreter lock, so that the interpreter could not run a
    // signal's handler until it ended: Ctrl-C in a call of seconds would wait for it. The call
    // asks from time to time, and a handler that raises (KeyboardInterrupt) stops it.
    bool stops_on_request() override { return true; }
    void check_stop() override;

    // The result tuple, once the call has delivered it.
    py::tuple take_result() { return std::move(result_); }

private:
    ThreadedSampler &self_;
    PythonSampleRequest &request_;
    CallOptions options_;
    size_t pooled_ = 0;  // bytes, that this call's arrays took from the pool
    bool held_sampler_ = false;
    bool delivered_ = false;
    bool knows_thread_ = false;  // whether the call runs on the main thread is known
    bool on_main_thread_ = false;
    LentArrays lent_;
    py::tuple result_;
};

SeedLengths UnlockedRequest::check_arguments() {
    held_sampler_ = true;
    if (options_.use_passes) {
        self_.passes.configure(options_.strategy, options_.edge_ids);
    }
    if (!options_.edge_ids) {
        // A call without ids uses none of the lists kept for them: by the rule of the working
        // state it lets them go, or one large call with ids would hold its lists through every
        // later call without.
        for (Int64List &ids : self_.edge_ids) {
            trim_kept(ids, 0);
        }
    }
    const py::gil_scoped_acquire gil;
    return request_.check_arguments();
}

void UnlockedRequest::check_stop() {
    if (knows_thread_ && !on_main_thread_) {
        return;
    }
    const py::gil_scoped_acquire gil;
    if (!knows_thread_) {
        // Handlers run on the main thread alone: a call on another thread has nothing to ask,
        // and does not take the lock again to ask it.
        const py::module_ threading = py::module_::import("threading");
        on_main_thread_ = threading.attr("main_thread")().is(threading.attr("current_thread")());
        knows_thread_ = true;
        if (!on_main_thread_) {
            return;
        }
    }
    if (PyErr_CheckSignals() != 0) {
        throw py::error_already_set();
    }
}

bool UnlockedRequest::lend_result_room(const ResultSizes &sizes, ResultRoom &room) {
    const py::gil_scoped_acquire gil;
    const auto make = [this](std::initializer_list<py::ssize_t> shape, size_t count,
                             std::vector<py::array_t<int64_t>> &arrays) {
        arrays.push_back(self_.arrays.make(shape, count, pooled_));
        return arrays.back().mutable_data();
    };
    for (const int64_t n : sizes.nodes) {
        const auto count = static_cast<size_t>(n);
        room.node_ids.push_back(make({n}, count, lent_.node_ids));
        room.node_batches.push_back(make({n}, count, lent_.node_batches));
    }
    for (const int64_t n : sizes.edges) {
        const auto count = static_cast<size_t>(n);
        if (options_.edge_index) {
            // rows over cols, in one C-contiguous (2, E) array
            int64_t *data = make({2, n}, 2 * count, lent_.rows);
            room.rows.push_back(data);
            room.cols.push_back(data + n);
        } else {
            room.rows.push_back(make({n}, count, lent_.rows));
            room.cols.push_back(make({n}, count, lent_.cols));
        }
        if (options_.edge_ids) {
            room.edge_ids.push_back(make({n}, count, lent_.edge_ids));
        }
    }
    return true;
}

void UnlockedRequest::deliver(SampleResults &results) {
    const py::gil_scoped_acquire gil;
    // (Also when a sampler with threads ran the call on the calling thread.)
    const bool plain = self_.passes.num_threads() <= 1 || !self_.passes.in_call();
    const PooledResultOptions options{options_.edge_index, options_.edge_ids,
                                      results.in_lent_room ? &lent_ : nullptr};
    // Large arrays over the memory of earlier calls' arrays, copied on the threads. A plain
    // call of velmora's six dictionaries converts as velmora does instead: each list is let
    // go of once its array is made, so that the next array can take its memory instead of
    // faulting fresh pages in (a few percent of a call with a large result).
    std::optional<PooledResults> pooled;
    if (options.edge_ids || options.edge_index || !plain || options.lent) {
        pooled.emplace(self_.arrays, pooled_, self_.passes, options);
    }
    ResultForm velmoras;
    ResultDicts dicts = to_python(self_.sampler, results, pooled ? *pooled : velmoras);
    std::optional<py::dict> edge_ids;
    if (pooled) {
        edge_ids = std::move(pooled->edge_ids);
    }
    const size_t count = (options_.edge_index ? size_t{5} : size_t{6}) + (edge_ids ? 1U : 0U);
    py::tuple out(count);
    size_t at = 0;
    out[at++] = dicts.rows;
    if (!options_.edge_index) {
        out[at++] = dicts.cols;
    }
    for (const py::dict *d :
         {&dicts.nodes, &dicts.batch, &dicts.num_sampled_nodes, &dicts.num_sampled_edges}) {
        out[at++] = *d;
    }
    if (edge_ids) {
        out[at++] = *edge_ids;
    }
    result_ = std::move(out);
    delivered_ = true;
}

// The seeds of further node types of a shared call, with the objects that keep their memory
// alive.
struct PythonMoreSeeds {
    std::vector<MoreSeeds> seeds;
    std::vector<py::object> owners;
};

// Reads and checks Sampler.sample's more_seeds (None, or a dict of node type name to int64
// seed array) before the call starts, so that a refused one draws nothing: TypeError or
// ValueError naming the key for a bad key or array, ValueError when the call is disjoint or
// has seed times. REQUIRES: `entity_table` is one of the graph's node types.
PythonMoreSeeds read_more_seeds(const ModeGraph &graph, const py::object &more_seeds,
                                const std::string &entity_table, bool disjoint,
                                const py::array &seed_time) {
    PythonMoreSeeds out;
    if (more_seeds.is_none()) {
        return out;
    }
    if (!py::isinstance<py::dict>(more_seeds)) {
        throw py::type_error("more_seeds must be a dict of node type to seed array, not " +
                             std::string(Py_TYPE(more_seeds.ptr())->tp_name) + ".");
    }
    // The items owned before any of the caller's code runs (an __array__ of a value may change
    // the dictionary).
    std::vector<std::pair<py::object, py::object>> items;
    for (auto item : py::reinterpret_borrow<py::dict>(more_seeds)) {
        items.emplace_back(py::reinterpret_borrow<py::object>(item.first),
                           py::reinterpret_borrow<py::object>(item.second));
    }
    if (!items.empty() && disjoint) {
        throw py::value_error(
            "more_seeds samples one subgraph shared by the seeds of several node types: it "
            "needs disjoint=False.");
    }
    if (!items.empty() && seed_time.size() > 0) {
        throw py::value_error(
            "more_seeds samples one shared subgraph, which cannot respect a time per seed: "
            "seed_time must be empty.");
    }
    std::vector<bool> taken(graph.registered_types, false);
    taken[graph.node_type_index.at(entity_table)] = true;  // (entity_table checked first)
    for (const auto &[key, value] : items) {
        if (!py::isinstance<py::str>(key)) {
            throw py::type_error("more_seeds keys must be node type names (str), not " +
                                 std::string(Py_TYPE(key.ptr())->tp_name) + ".");
        }
        const auto name = key.cast<std::string>();
        const auto slot = graph.node_type_index.find(name);
        if (slot == graph.node_type_index.end()) {
            throw py::value_error("more_seeds names '" + name +
                                  "', which is not one of the sampler's node_types.");
        }
        if (taken[slot->second]) {
            throw py::value_error("more_seeds names '" + name +
                                  "', the entity table's own type: its seeds go in seed_node.");
        }
        taken[slot->second] = true;
        const std::string where = "more_seeds['" + name + "']";
        const py::array array = py::array::ensure(value);
        if (!array) {
            throw py::type_error(where + " must be an array of int64 node ids.");
        }
        if (array.ndim() != 1) {
            throw py::value_error(where + " must be one-dimensional, not of " +
                                  std::to_string(array.ndim()) + " dimensions.");
        }
        const py::dtype dtype = array.dtype();
        if (array.size() > 0 && !(dtype.kind() == 'i' && dtype.itemsize() == 8)) {
            throw py::type_error(where + " must have dtype int64, not " +
                                 dtype.attr("name").cast<std::string>() + ".");
        }
        py::object owner;
        const Int64View view = int64_view(array, owner);
        out.owners.push_back(owner);
        out.seeds.push_back(MoreSeeds{slot->second, view});
    }
    return out;
}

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
    // One thread: the plain loop, which keeps the edge ids too.
    const bool use_passes = self.passes.num_threads() > 1;
    return run_unlocked(self, arguments,
                        CallOptions{use_passes, strategy, ids, keywords.edge_index},
                        [&](UnlockedRequest &request) {
                            sample_graph(self.sampler, request, entity_table,
                                         use_passes ? &self.passes : nullptr, ids, strategy);
                        });
}

}  // namespace velmora
