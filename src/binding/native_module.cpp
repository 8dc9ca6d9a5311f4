// velmora_gnn._native: one class, Sampler, the shared binding with the companion's options
// (threads, edge times and weights, the sampling modes' keywords).

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "binding/bound_sampler.hpp"
#include "binding/edge_extras.hpp"
#include "binding/python_request.hpp"
#include "binding/python_values.hpp"
#include "binding/threaded_sampler.hpp"
#include "threads/parallel_passes.hpp"

namespace velmora {

namespace {

void init_sampler(py::detail::value_and_holder &self_, std::vector<std::string> node_types,
                  std::vector<EdgeType> edge_types, const py::dict &colptr, const py::dict &row,
                  const py::object &node_time, Integer<int> seed, Integer<int> num_threads,
                  const py::object &edge_time, const py::object &edge_weight) {
    construct_sampler<ThreadedSampler>(self_, "Sampler", [&] {
        if (num_threads.value < 1) {
            throw py::value_error("num_threads must be at least 1, not " +
                                  std::to_string(num_threads.value) + ".");
        }
        PythonGraph graph = read_graph(node_types, edge_types, colptr, row, node_time);
        PythonEdgeExtras extras =
            read_edge_extras(edge_types, graph.arrays, edge_time, edge_weight);
        graph.owners.insert(graph.owners.end(), extras.owners.begin(), extras.owners.end());
        return std::make_unique<ThreadedSampler>(node_types, edge_types, std::move(graph),
                                                 extras.extras, seed.value,
                                                 static_cast<size_t>(num_threads.value));
    });
}

py::tuple sample(ThreadedSampler &self, const py::dict &num_neighbors,
                 const py::dict &sampling_time_offsets, const std::string &entity_table,
                 const py::array &seed_node, const py::array &seed_time, bool return_edge_ids,
                 bool edge_index, const std::string &temporal_strategy, bool disjoint, bool replace,
                 bool induced, const py::object &more_seeds) {
    return sample_threaded(
        self,
        SampleArguments{num_neighbors, sampling_time_offsets, entity_table, seed_node, seed_time},
        SampleKeywords{return_edge_ids, edge_index, temporal_strategy, disjoint, replace, induced,
                       more_seeds});
}

constexpr const char *kSamplerDoc = R"doc(
A sampler over the same graph arrays as velmora.NeighborSampler, whose sample calls return
exactly what velmora.NeighborSampler returns for the same seed and the same calls, at every
number of threads. A call lets go of the interpreter lock while it samples.
)doc";

constexpr const char *kSampleDoc = R"doc(
Samples as velmora.NeighborSampler.sample does and returns the same six dictionaries (rows,
cols, nodes, batch, num_sampled_nodes, num_sampled_edges). With edge_index=True, one
dictionary of int64 arrays of shape (2, E), the rows over the cols, takes the place of the
first two. With return_edge_ids=True, a last dictionary gives every sampled edge's position
in its edge type's row array. temporal_strategy='uniform' draws k of the neighbours not later
than the seed's time uniformly, without replacement, instead of taking the latest k.
more_seeds (with disjoint=False, without seed times) maps further node types to their seed
arrays, sampled in the same shared subgraph as seed_node's.
)doc";

void register_sampler(py::module_ &module) {
    py::class_<ThreadedSampler> cls(module, "Sampler", kSamplerDoc);
    cls.def("__init__", init_sampler, py::detail::is_new_style_constructor(), py::arg("node_types"),
            py::arg("edge_types"), py::arg("colptr"), py::arg("row"), py::arg("node_time"),
            py::arg("seed") = 123, py::arg("num_threads") = 1, py::kw_only(),
            py::arg("edge_time") = py::none(), py::arg("edge_weight") = py::none());
    cls.def_property_readonly("num_threads", [](const ThreadedSampler &self) {
        require_constructed(self, "Sampler.num_threads was read");
        return self.passes.num_threads();
    });
    // Private, for the tests: the bytes that the sampler keeps between calls.
    cls.def("_kept_bytes", [](const ThreadedSampler &self) {
        require_constructed(self, "Sampler._kept_bytes() was called");
        return self.kept_bytes();
    });
    // Private, for the tests: the run starts that the last call's passes read.
    cls.def("_run_starts_read", [](const ThreadedSampler &self) {
        require_constructed(self, "Sampler._run_starts_read() was called");
        return self.passes.run_starts_read();
    });
    // Private, for the benchmarks and tests: whether this sampler's calls that draw nothing run
    // whole (True, the default) or pass by pass, as the calls that draw do; the same results
    // either way. Returns the setting it replaces.
    cls.def(
        "_use_whole_calls",
        [](ThreadedSampler &self, bool enabled) {
            require_constructed(self, "Sampler._use_whole_calls() was called");
            return self.passes.use_whole_calls(enabled);
        },
        py::arg("enabled").noconvert());
    cls.def("sample", sample, py::arg("num_neighbors"), py::arg("sampling_time_offsets"),
            py::arg("entity_table"), py::arg("seed_node"), py::arg("seed_time"), py::kw_only(),
            py::arg("return_edge_ids") = false, py::arg("edge_index") = false,
            py::arg("temporal_strategy") = "last", py::arg("disjoint") = true,
            py::arg("replace") = false, py::arg("induced") = false,
            py::arg("more_seeds") = py::none(), kSampleDoc);
}

// Private, for the tests: calls of fewer seeds than this run on the calling thread, in every
// sampler of the process; returns the bound it replaces. The tests' graphs are small, and with
// 0 every call of a sampler with threads runs its threaded loop.
void register_thread_bound(py::module_ &module) {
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
}

}  // namespace

}  // namespace velmora

PYBIND11_MODULE(_native, module) {
    module.doc() = "The velmora sampler with one call spread over several threads.";
    velmora::translate_call_too_large();
    velmora::register_thread_bound(module);
    velmora::register_sampler(module);
}
