#pragma once

// velmora_gnn._native.Sampler: velmora's bound sampler with the companion's options, its
// threads (velmora's loop spread over them, with the same results), the edge times and
// weights of its graph, and the loop of the sampling modes.

#include <cstddef>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "binding/bound_sampler.hpp"
#include "binding/pooled_arrays.hpp"
#include "binding/python_request.hpp"
#include "graph/edge_type.hpp"
#include "graph/int64_list.hpp"
#include "graph/neighbor_sampler.hpp"
#include "modes/mode_call.hpp"
#include "modes/mode_graph.hpp"
#include "threads/parallel_passes.hpp"

namespace velmora {

namespace py = pybind11;

struct ThreadedSampler final : BoundSampler, ExtraCallState {
    // `graph` holds the edge times' and weights' owners too, and `extras` their arrays.
    ThreadedSampler(const std::vector<std::string> &node_types,
                    const std::vector<EdgeType> &edge_types, PythonGraph graph,
                    const std::vector<EdgeExtras> &extras, int seed, size_t num_threads);
    ThreadedSampler(const ThreadedSampler &) = delete;
    ThreadedSampler &operator=(const ThreadedSampler &) = delete;
    ~ThreadedSampler() { sampler.set_extra_call_state(nullptr); }

    // The passes and the edge id lists, which a call changes besides the sampler's own state.
    // (The result arrays' pool is changed only under the interpreter lock, which the forking
    // thread holds.)
    void abandon_in_child() noexcept override;

    // The bytes that the threads' lists and tables, the edge id lists, the result arrays' pool
    // and the sampling modes' state keep between calls.
    size_t kept_bytes() const;

    // The same graph as the sampling modes read it, with the edge times and weights, if any.
    ModeGraph modes;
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

// Sampler.sample's keyword-only arguments.
struct SampleKeywords {
    bool return_edge_ids;
    bool edge_index;
    const std::string &temporal_strategy;
    bool disjoint;
    bool replace;
    bool induced;
    const py::object &more_seeds;
};

// Sampler.sample: the modes' loop for the calls that need it, velmora's loops (plain or
// threaded) for the others; the interpreter lock is let go of for the whole call and taken
// back only for the reads of its Python arguments, in velmora's order.
py::tuple sample_threaded(ThreadedSampler &self, const SampleArguments &arguments,
                          const SampleKeywords &keywords);

}  // namespace velmora
