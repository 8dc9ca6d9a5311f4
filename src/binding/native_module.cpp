// velmora_gnn._native: the engine's sampler with its frontier loop spread over threads.
//
// The same graph arrays, checks and reads of the arguments as velmora.NeighborSampler (the
// module's own conversion code), so that both give the same results and the same errors. The
// difference: the interpreter lock is let go of for the whole call and taken back only for the
// reads of the call's Python arguments, in the module's order.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "binding/construction_guard.hpp"
#include "binding/edge_extras.hpp"
#include "binding/graph_arrays.hpp"
#include "binding/int64_arrays.hpp"
#include "binding/pooled_arrays.hpp"
#include "binding/python_request.hpp"
#include "binding/validation.hpp"
#include "call/call_state.hpp"
#include "graph/neighbor_sampler.hpp"
#include "modes/mode_call.hpp"
#include "modes/mode_graph.hpp"
#include "threads/parallel_passes.hpp"

namespace velmora {

namespace py = pybind11;

namespace {

struct NativeSampler final : ExtraCallState {
    NativeSampler(std::vector<std::string> node_types, std::vector<EdgeType> edge_types,
                  PythonGraph graph, const std::vector<EdgeExtras> &extras, int seed,
                  size_t num_threads)
        : owners(std::move(graph.owners)),
          modes(node_types, edge_types, graph.arrays, extras),
          sampler(std::move(node_types), std::move(edge_types), std::move(graph.arrays), seed),
          passes(num_threads) {
        sampler.set_extra_call_state(this);
    }
    NativeSampler(const NativeSampler &) = delete;
    NativeSampler &operator=(const NativeSampler &) = delete;
    ~NativeSampler() { sampler.set_extra_call_state(nullptr); }

    // The passes and the edge id lists, which a call changes besides the sampler's own state.
    // (The result arrays' pool is changed only under the interpreter lock, which the forking
    // thread holds.)
    void abandon_in_child() noexcept override {
        passes.abandon_in_child();
        new (&edge_ids) std::vector<Int64List>();
        new (&mode_state) ModeState();
    }

    std::vector<py::object> owners;
    // The same graph as the sampling modes read it, with the edge times and weights, if any.
    ModeGraph modes;
    NeighborSampler sampler;
    ParallelPasses passes;
    // The edge ids of the running call, per edge type key slot. Their memory is kept from call
    // to call by the rule of the working state: lists of millions of ids made afresh for every
    // call cost a page fault per 4 KiB written.
    std::vector<Int64List> edge_ids;
    // The working state of the calls of the sampling modes, kept for its memory.
    ModeState mode_state;
    // The large result arrays of threaded calls, over memory that those of earlier calls
    // gave back.
    PooledArrays arrays;
};

// The result arrays of a call that wrote its results in place (lend_result_room): by node type
// slot, and by edge type key slot. With edge_index, `rows` holds the (2, E) arrays.
struct LentArrays {
    std::vector<py::array_t<int64_t>> node_ids;
    std::vector<py::array_t<int64_t>> node_batches;
    std::vector<py::array_t<int64_t>> rows;
    std::vector<py::array_t<int64_t>> cols;
    std::vector<py::array_t<int64_t>> edge_ids;
};

// What one call asks of the threaded loop. It is handed to the loop by the call's first read,
// which runs once the call holds the sampler: a call of another thread may be running until
// then.
struct CallOptions {
    bool use_passes;
    TemporalStrategy strategy;
    std::vector<Int64List> *edge_ids;  // null: not kept
    // The sampler's id lists, whether this call keeps ids or not.
    std::vector<Int64List> &kept_edge_ids;
};

// The module's request, read with the interpreter lock taken back for every read. The call
// runs without it, so waiting for another thread's call on the same sampler needs no release.
class UnlockedRequest final : public SampleRequest {
public:
    UnlockedRequest(const NeighborSampler &sampler, PythonSampleRequest &request,
                    ParallelPasses &passes, CallOptions options, bool edge_index,
                    PooledArrays &arrays)
        : sampler_(sampler),
          request_(request),
          passes_(passes),
          options_(options),
          edge_index_(edge_index),
          arrays_(arrays) {}
    UnlockedRequest(const UnlockedRequest &) = delete;
    UnlockedRequest &operator=(const UnlockedRequest &) = delete;
    // What the pool keeps follows the last call that held the sampler: the blocks its arrays
    // took, none if it failed.
    ~UnlockedRequest() {
        if (held_sampler_) {
            arrays_.pool().set_bound(delivered_ ? pooled_ : 0);
        }
    }

    void lock_waiting(std::mutex &call_mutex) override { call_mutex.lock(); }
    SeedLengths check_arguments() override {
        held_sampler_ = true;
        if (options_.use_passes) {
            passes_.configure(options_.strategy, options_.edge_ids);
        }
        if (!options_.edge_ids) {
            // A call without ids uses none of the lists kept for them: by the rule of the
            // working state it lets them go, or one large call with ids would hold its lists
            // through every later call without.
            for (Int64List &ids : options_.kept_edge_ids) {
                trim_kept(ids, 0);
            }
        }
        py::gil_scoped_acquire gil;
        return request_.check_arguments();
    }
    EdgeTypeRequest edge_type(size_t edge) override {
        py::gil_scoped_acquire gil;
        return request_.edge_type(edge);
    }
    Seeds seeds() override {
        py::gil_scoped_acquire gil;
        return request_.seeds();
    }
    Int64View seed_times() override {
        py::gil_scoped_acquire gil;
        return request_.seed_times();
    }
    HopParameters hop_parameters(size_t edge, uint64_t hop, uint64_t num_hops) override {
        py::gil_scoped_acquire gil;
        return request_.hop_parameters(edge, hop, num_hops);
    }
    bool hop_reads_run_no_code() override {
        py::gil_scoped_acquire gil;
        return request_.hop_reads_run_no_code();
    }
    bool lend_result_room(const ResultSizes &sizes, ResultRoom &room) override;
    void deliver(SampleResults &results) override;
    // A call runs without the interpreter lock, so that the interpreter could not run a
    // signal's handler until it ended: Ctrl-C in a call of seconds would wait for it. The call
    // asks from time to time, and a handler that raises (KeyboardInterrupt) stops it.
    bool stops_on_request() override { return true; }
    void check_stop() override;

    py::tuple take_result() { return std::move(result_); }

private:
    const NeighborSampler &sampler_;
    PythonSampleRequest &request_;
    ParallelPasses &passes_;
    CallOptions options_;
    bool edge_index_;
    PooledArrays &arrays_;
    size_t pooled_ = 0;  // bytes, that this call's arrays took from the pool
    bool held_sampler_ = false;
    bool delivered_ = false;
    bool knows_thread_ = false;  // whether the call runs on the main thread is known
    bool on_main_thread_ = false;
    LentArrays lent_;
    py::tuple result_;
};

// Sampler.__new__(Sampler) makes an instance whose __init__ never ran: its memory holds no
// sampler. `use` names what was asked of it ("Sampler.sample() was called").
void require_constructed(const NativeSampler &sampler, const char *use) {
    static const py::detail::type_info *const type =
        py::detail::get_type_info(typeid(NativeSampler));
    if (!py::detail::get_object_handle(&sampler, type)) {
        throw py::type_error(std::string(use) + " on an instance whose __init__ has not run.");
    }
}

// The copies of a call's result lists into fresh NumPy arrays, made once every array exists:
// large results are copied on the sampler's threads, into memory that earlier calls' arrays
// gave back, small ones at once.
class ResultCopies {
public:
    ResultCopies(PooledArrays &pooled, size_t &taken) : pooled_(pooled), taken_(taken) {}

    py::array_t<int64_t> array(const Int64List &values) {
        const size_t n = values.size();
        py::array_t<int64_t> array = pooled_.make({static_cast<py::ssize_t>(n)}, n, taken_);
        add(array.mutable_data(), values.data(), n);
        arrays_.push_back(array);
        return array;
    }

    // One field of every node.
    py::array_t<int64_t> array(const NodeList &nodes, int64_t NodeRef::*field) {
        const size_t n = nodes.size();
        py::array_t<int64_t> array = pooled_.make({static_cast<py::ssize_t>(n)}, n, taken_);
        if (n > 0) {
            add(array.mutable_data(), &(nodes.front().*field), n, kNodeStride);
        }
        arrays_.push_back(array);
        return array;
    }

    // rows over cols in one C-contiguous (2, E) array.
    py::array_t<int64_t> edge_index(const Int64List &rows, const Int64List &cols) {
        const size_t n = rows.size();
        py::array_t<int64_t> array = pooled_.make({2, static_cast<py::ssize_t>(n)}, 2 * n, taken_);
        int64_t *out = array.mutable_data();
        add(out, rows.data(), n);
        add(out + n, cols.data(), n);
        arrays_.push_back(array);
        return array;
    }

    void run(ParallelPasses &passes) {
        if (total_ < kParallelBytes / sizeof(int64_t) || passes.threads_in_use() <= 1) {
            for (const Copy &copy : copies_) {
                copy.run(0, copy.count);
            }
            return;
        }
        // Pieces of about equal size, cut across the copies.
        const size_t pieces = passes.threads_in_use() * 4;
        const size_t per_piece = (total_ + pieces - 1) / pieces;
        passes.for_each(pieces, [this, per_piece](size_t piece) {
            size_t first = piece * per_piece;
            const size_t last = std::min(total_, first + per_piece);
            size_t at = 0;  // start of the current copy in the concatenation
            for (const Copy &copy : copies_) {
                const size_t end = at + copy.count;
                if (first < end && first < last) {
                    const size_t stop = std::min(end, last);
                    copy.run(first - at, stop - at);
                    first = stop;
                }
                at = end;
            }
        });
    }

private:
    // One core copies a megabyte in about 100 us; waking the sleeping threads takes tens of
    // microseconds, and the copy waits for the last of them: below this, one core is faster.
    static constexpr size_t kParallelBytes = size_t{1} << 21;

    static constexpr size_t kNodeStride = sizeof(NodeRef) / sizeof(int64_t);

    // to[i] = from[i * stride] for i in [first, last).
    struct Copy {
        int64_t *to;
        const int64_t *from;
        size_t count;
        size_t stride;

        void run(size_t first, size_t last) const {
            if (stride == 1) {
                std::memcpy(to + first, from + first, (last - first) * sizeof(int64_t));
                return;
            }
            for (size_t i = first; i < last; ++i) {
                to[i] = from[i * stride];
            }
        }
    };

    void add(int64_t *to, const int64_t *from, size_t count, size_t stride = 1) {
        if (count > 0) {
            copies_.push_back(Copy{to, from, count, stride});
            total_ += count;
        }
    }

    PooledArrays &pooled_;
    size_t &taken_;
    std::vector<Copy> copies_;
    size_t total_ = 0;
    // Every array made, until its copy is done: a repeated type name replaces its first array
    // in the dictionary, which would otherwise free it.
    std::vector<py::object> arrays_;
};

// The module's six dictionaries, in its key order; with `edge_index`, one dictionary of (2, E)
// arrays in place of rows and cols; with edge ids, their dictionary last.
// `lent`: the arrays that the call wrote in place, else null.
py::tuple to_python(const NeighborSampler &sampler, const SampleResults &result,
                    const std::vector<Int64List> *edge_ids, bool edge_index, ParallelPasses &passes,
                    const LentArrays *lent, PooledArrays &pooled, size_t &taken) {
    ResultCopies copies(pooled, taken);
    const std::vector<std::string> &node_types = sampler.node_type_names();
    py::dict node_counts;
    py::dict nodes;
    py::dict batch;
    for (size_t i = 0; i < node_types.size(); ++i) {
        const size_t slot = sampler.node_result_slot(i);
        const py::str name(node_types[i]);
        nodes[name] =
            lent ? lent->node_ids[slot] : copies.array(result.nodes[slot], &NodeRef::node);
        node_counts[name] = copies.array(result.num_sampled_nodes[slot]);
        batch[name] =
            lent ? lent->node_batches[slot] : copies.array(result.nodes[slot], &NodeRef::batch);
    }
    const std::vector<std::string> &keys = sampler.edge_keys();
    py::dict edge_counts;
    py::dict rows;
    py::dict cols;
    py::dict ids;
    for (size_t e = 0; e < keys.size(); ++e) {
        const size_t slot = sampler.edge_result_slot(e);
        const py::str key(keys[e]);
        edge_counts[key] = copies.array(result.num_sampled_edges[slot]);
        if (lent) {
            rows[key] = lent->rows[slot];
            if (!edge_index) {
                cols[key] = lent->cols[slot];
            }
        } else if (edge_index) {
            rows[key] = copies.edge_index(result.sampled_rows[slot], result.sampled_cols[slot]);
        } else {
            rows[key] = copies.array(result.sampled_rows[slot]);
            cols[key] = copies.array(result.sampled_cols[slot]);
        }
        if (edge_ids) {
            ids[key] = lent ? lent->edge_ids[slot] : copies.array((*edge_ids)[slot]);
        }
    }
    {
        // The arrays exist and nothing else touches them: the copies need no interpreter lock.
        py::gil_scoped_release release;
        copies.run(passes);
    }
    py::list out;
    out.append(rows);
    if (!edge_index) {
        out.append(cols);
    }
    for (const py::dict &d : {nodes, batch, node_counts, edge_counts}) {
        out.append(d);
    }
    if (edge_ids) {
        out.append(ids);
    }
    return py::tuple(out);
}

void UnlockedRequest::deliver(SampleResults &results) {
    py::gil_scoped_acquire gil;
    // (Also when a sampler with threads ran the call on the calling thread.)
    const bool plain = passes_.num_threads() <= 1 || !passes_.in_call();
    if (!options_.edge_ids && !edge_index_ && plain && !results.in_lent_room) {
        // The module's six dictionaries, made as the module makes them: each list is let go of
        // once its array is made, so that the next array can take its memory instead of
        // faulting fresh pages in (a few percent of a call with a large result).
        result_ = py::cast(velmora::to_python(sampler_, results));
        delivered_ = true;
        return;
    }
    result_ = to_python(sampler_, results, options_.edge_ids, edge_index_, passes_,
                        results.in_lent_room ? &lent_ : nullptr, arrays_, pooled_);
    delivered_ = true;
}

void UnlockedRequest::check_stop() {
    if (knows_thread_ && !on_main_thread_) {
        return;
    }
    py::gil_scoped_acquire gil;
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
    py::gil_scoped_acquire gil;
    const auto make = [this](std::vector<py::ssize_t> shape, size_t count,
                             std::vector<py::array_t<int64_t>> &arrays) {
        arrays.push_back(arrays_.make(std::move(shape), count, pooled_));
        return arrays.back().mutable_data();
    };
    for (const int64_t n : sizes.nodes) {
        const auto count = static_cast<size_t>(n);
        room.node_ids.push_back(make({n}, count, lent_.node_ids));
        room.node_batches.push_back(make({n}, count, lent_.node_batches));
    }
    for (const int64_t n : sizes.edges) {
        const auto count = static_cast<size_t>(n);
        if (edge_index_) {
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

// The seeds of further node types of a shared call, read and checked before the call starts
// (so that a refused one draws nothing), with the objects that keep their memory alive.
struct PythonMoreSeeds {
    std::vector<MoreSeeds> seeds;
    std::vector<py::object> owners;
};

PythonMoreSeeds read_more_seeds(const NativeSampler &self, const py::object &more_seeds,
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
    std::vector<bool> taken(self.modes.registered_types, false);
    taken[self.modes.node_type_index.at(entity_table)] = true;  // (entity_table checked first)
    for (const auto &[key, value] : items) {
        if (!py::isinstance<py::str>(key)) {
            throw py::type_error("more_seeds keys must be node type names (str), not " +
                                 std::string(Py_TYPE(key.ptr())->tp_name) + ".");
        }
        const auto name = key.cast<std::string>();
        const auto slot = self.modes.node_type_index.find(name);
        if (slot == self.modes.node_type_index.end()) {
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

// A call of the sampling modes (ModeCall): the same request and result code as the sampler's
// own calls, the loop of the modes.
py::tuple sample_modes(NativeSampler &self, const py::dict &num_neighbors,
                       const py::dict &sampling_time_offsets, const std::string &entity_table,
                       const py::array &seed_node, const py::array &seed_time, bool return_edge_ids,
                       bool edge_index, ModeOptions options,
                       const std::vector<MoreSeeds> &more_seeds = {}) {
    std::vector<Int64List> *ids = return_edge_ids ? &self.edge_ids : nullptr;
    PythonSampleRequest request(self.sampler, num_neighbors, sampling_time_offsets, seed_node,
                                seed_time);
    UnlockedRequest unlocked(self.sampler, request, self.passes,
                             CallOptions{false, options.strategy, ids, self.edge_ids}, edge_index,
                             self.arrays);
    {
        py::gil_scoped_release release;
        ModeCall call(self.modes, self.mode_state, options, &self.passes, ids);
        call.run(self.sampler, unlocked, entity_table, more_seeds);
    }
    return unlocked.take_result();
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

using SamplerClass = py::class_<NativeSampler>;

// Sampler.__init__, bound by hand as velmora.NeighborSampler's is, to see the instance being
// built: a second __init__ while this one runs (from a callback of its arguments or from another
// thread) is refused, and one whose argument conversion built the instance changes nothing.
void init_sampler(py::detail::value_and_holder &self_, std::vector<std::string> node_types,
                  std::vector<EdgeType> edge_types, const py::dict &colptr, const py::dict &row,
                  const py::object &node_time, Integer<int> seed, Integer<int> num_threads_,
                  const py::object &edge_time, const py::object &edge_weight) {
    const ConstructionGuard guard(self_.inst, "Sampler");
    if (self_.instance_registered()) {
        // Built while this call's arguments were converted (an __index__ of the seed or of
        // num_threads called __init__): ignored, as every __init__ on a built instance is.
        return;
    }
    const int num_threads = num_threads_.value;
    if (num_threads < 1) {
        throw py::value_error("num_threads must be at least 1, not " + std::to_string(num_threads) +
                              ".");
    }
    const py::dict node_time_dict = py::isinstance<py::dict>(node_time)
                                        ? py::reinterpret_borrow<py::dict>(node_time)
                                        : py::dict(node_time);
    PythonGraph graph = read_graph(node_types, edge_types, colptr, row, node_time_dict);
    PythonEdgeExtras extras = read_edge_extras(edge_types, graph.arrays, edge_time, edge_weight);
    graph.owners.insert(graph.owners.end(), extras.owners.begin(), extras.owners.end());
    auto sampler = std::make_unique<NativeSampler>(std::move(node_types), std::move(edge_types),
                                                   std::move(graph), extras.extras, seed.value,
                                                   static_cast<size_t>(num_threads));
    py::detail::initimpl::construct<SamplerClass>(self_, sampler.release(),
                                                  Py_TYPE(self_.inst) != self_.type->type);
}

// Sampler.sample: the modes' loop for the calls that need it, velmora's loops (plain or
// threaded) for the others.
py::tuple sample_call(NativeSampler &self, const py::dict &num_neighbors,
                      const py::dict &sampling_time_offsets, const std::string &entity_table,
                      const py::array &seed_node, const py::array &seed_time, bool return_edge_ids,
                      bool edge_index, const std::string &temporal_strategy, bool disjoint,
                      bool replace, bool induced, const py::object &more_seeds) {
    require_constructed(self, "Sampler.sample() was called");
    const TemporalStrategy strategy = strategy_of(temporal_strategy);
    if (induced && disjoint) {
        throw py::value_error(
            "induced=True returns every edge between the nodes of one subgraph shared by all "
            "seeds: it needs disjoint=False.");
    }
    if (!more_seeds.is_none() && self.modes.node_type_index.count(entity_table) == 0) {
        throw py::value_error("Invalid entity table '" + entity_table + "'.");
    }
    const PythonMoreSeeds more =
        read_more_seeds(self, more_seeds, entity_table, disjoint, seed_time);
    if (!disjoint || replace || self.modes.has_extras) {
        return sample_modes(self, num_neighbors, sampling_time_offsets, entity_table, seed_node,
                            seed_time, return_edge_ids, edge_index,
                            ModeOptions{disjoint, replace, strategy, induced}, more.seeds);
    }
    // One thread with the latest neighbours: the plain loop, which keeps the edge ids too.
    const bool use_passes = self.passes.num_threads() > 1 || strategy != TemporalStrategy::kLast;
    PythonSampleRequest request(self.sampler, num_neighbors, sampling_time_offsets, seed_node,
                                seed_time);
    UnlockedRequest unlocked(self.sampler, request, self.passes,
                             CallOptions{use_passes, strategy,
                                         return_edge_ids ? &self.edge_ids : nullptr, self.edge_ids},
                             edge_index, self.arrays);
    {
        py::gil_scoped_release release;
        self.sampler.sample(unlocked, entity_table, use_passes ? &self.passes : nullptr,
                            return_edge_ids ? &self.edge_ids : nullptr);
    }
    return unlocked.take_result();
}

}  // namespace

}  // namespace velmora

PYBIND11_MODULE(_native, module) {
    namespace py = pybind11;
    using namespace velmora;
    module.doc() = "The velmora sampler with one call spread over several threads.";
    translate_call_too_large();
    // Private, for the tests: calls of fewer seeds than this run on the calling thread, in
    // every sampler of the process; returns the bound it replaces. The tests' graphs are small,
    // and with 0 every call of a sampler with threads runs its threaded loop.
    module.def(
        "_use_threads_from",
        [](Integer<int64_t> num_seeds) {
            if (num_seeds.value < 0) {
                throw py::value_error("num_seeds must be at least 0, not " +
                                      std::to_string(num_seeds.value) + ".");
            }
            return ParallelPasses::use_threads_from(num_seeds.value);
        },
        py::arg("num_seeds"));
    SamplerClass cls(module, "Sampler", R"doc(
A sampler over the same graph arrays as velmora.NeighborSampler, whose sample calls return
exactly what velmora.NeighborSampler returns for the same seed and the same calls, at every
number of threads. A call lets go of the interpreter lock while it samples.
)doc");
    cls.def("__init__", init_sampler, py::detail::is_new_style_constructor(), py::arg("node_types"),
            py::arg("edge_types"), py::arg("colptr"), py::arg("row"), py::arg("node_time"),
            py::arg("seed") = 123, py::arg("num_threads") = 1, py::kw_only(),
            py::arg("edge_time") = py::none(), py::arg("edge_weight") = py::none());
    cls.def_property_readonly("num_threads",
                              [](const NativeSampler &self) {
                                  require_constructed(self, "Sampler.num_threads was read");
                                  return self.passes.num_threads();
                              })
        // Private, for the tests: the bytes that the threads' lists and tables, the edge id
        // lists, the result arrays' pool and the sampling modes' state keep between calls.
        .def("_kept_bytes",
             [](const NativeSampler &self) {
                 require_constructed(self, "Sampler._kept_bytes() was called");
                 size_t bytes = self.passes.kept_bytes() + self.arrays.pool().kept_bytes() +
                                self.mode_state.kept_bytes();
                 for (const Int64List &ids : self.edge_ids) {
                     bytes += ids.capacity() * sizeof(int64_t);
                 }
                 return bytes;
             })
        // Private, for the tests: the run starts that the last call's passes read.
        .def("_run_starts_read",
             [](const NativeSampler &self) {
                 require_constructed(self, "Sampler._run_starts_read() was called");
                 return self.passes.run_starts_read();
             })
        .def("sample", sample_call, py::arg("num_neighbors"), py::arg("sampling_time_offsets"),
             py::arg("entity_table"), py::arg("seed_node"), py::arg("seed_time"), py::kw_only(),
             py::arg("return_edge_ids") = false, py::arg("edge_index") = false,
             py::arg("temporal_strategy") = "last", py::arg("disjoint") = true,
             py::arg("replace") = false, py::arg("induced") = false,
             py::arg("more_seeds") = py::none(),
             R"doc(
Samples as velmora.NeighborSampler.sample does and returns the same six dictionaries (rows,
cols, nodes, batch, num_sampled_nodes, num_sampled_edges). With edge_index=True, one
dictionary of int64 arrays of shape (2, E), the rows over the cols, takes the place of the
first two. With return_edge_ids=True, a last dictionary gives every sampled edge's position
in its edge type's row array. temporal_strategy='uniform' draws k of the neighbours not later
than the seed's time uniformly, without replacement, instead of taking the latest k.
more_seeds (with disjoint=False, without seed times) maps further node types to their seed
arrays, sampled in the same shared subgraph as seed_node's.
)doc");
}
