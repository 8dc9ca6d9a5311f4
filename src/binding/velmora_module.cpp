// The velmora extension module: one class, NeighborSampler, the shared binding with none of the
// companion's options.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "binding/bound_sampler.hpp"
#include "binding/python_request.hpp"
#include "binding/python_values.hpp"
#include "binding/results.hpp"
#include "call/sample_call.hpp"

namespace velmora {

namespace {

// Builds the sampler in the instance slot that pybind11 passes as `self_`, so it returns nothing.
// The type lists arrive by value, as copies converted from the Python arguments, which lets the
// sampler take them over by move.
void init_neighbor_sampler(py::detail::value_and_holder &self_, std::vector<std::string> node_types,
                           std::vector<EdgeType> edge_types, const py::dict &colptr,
                           const py::dict &row, const py::object &node_time, Integer<int> seed) {
    construct_sampler<BoundSampler>(self_, "NeighborSampler", [&] {
        // Reads the graph while both type lists are still filled: the next statement moves them
        // away.
        PythonGraph graph = read_graph(node_types, edge_types, colptr, row, node_time);
        return std::make_unique<BoundSampler>(std::move(node_types), std::move(edge_types),
                                              std::move(graph), seed.value);
    });
}

PythonResult sample(BoundSampler &self, const py::dict &num_neighbors,
                    const py::dict &sampling_time_offsets, const std::string &entity_table,
                    const py::array &seed_node, const py::array &seed_time) {
    // Comes before the first use of `self.sampler`, which both the request and the call below
    // need.
    require_constructed(self, "NeighborSampler.sample() was called");
    PythonSampleRequest request(self.sampler, SampleArguments{num_neighbors, sampling_time_offsets,
                                                              entity_table, seed_node, seed_time});
    // The request serves both ways: the call reads its arguments through it and leaves the result
    // in it, so `take_result()` must come after.
    sample_graph(self.sampler, request, entity_table);
    return request.take_result();
}

void register_neighbor_sampler(py::module_ &module) {
    py::class_<BoundSampler> cls(module, "NeighborSampler");
    // The constructor tag makes pybind11 pass the value_and_holder in place of a Python `self`.
    // Only `seed` may be omitted.
    cls.def("__init__", init_neighbor_sampler, py::detail::is_new_style_constructor(),
            py::arg("node_types"), py::arg("edge_types"), py::arg("colptr"), py::arg("row"),
            py::arg("node_time"), py::arg("seed") = 123);
    cls.def("sample", sample, py::arg("num_neighbors"), py::arg("sampling_time_offsets"),
            py::arg("entity_table"), py::arg("seed_node"), py::arg("seed_time"));
}

}  // namespace

}  // namespace velmora

PYBIND11_MODULE(velmora, module) {
    // CallTooLarge derives from std::runtime_error, so without its own translation pybind11 would
    // raise it as RuntimeError rather than MemoryError.
    velmora::translate_call_too_large();
    velmora::register_neighbor_sampler(module);
}
