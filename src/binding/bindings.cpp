#include "binding/bindings.hpp"

#include <memory>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "binding/construction_guard.hpp"
#include "binding/graph_arrays.hpp"
#include "binding/python_request.hpp"
#include "binding/results.hpp"
#include "binding/validation.hpp"
#include "call/errors.hpp"
#include "graph/neighbor_sampler.hpp"

namespace velmora {

namespace py = pybind11;

namespace {

// What a Python NeighborSampler holds: the sampler, and the Python objects whose memory its
// views read, released after it.
struct BoundSampler {
    BoundSampler(std::vector<std::string> node_types, std::vector<EdgeType> edge_types,
                 PythonGraph graph, int seed)
        : owners(std::move(graph.owners)),
          sampler(std::move(node_types), std::move(edge_types), std::move(graph.arrays), seed) {}

    std::vector<py::object> owners;
    NeighborSampler sampler;
};

// NeighborSampler.__new__(NeighborSampler) makes an instance whose __init__ never ran; the
// binding library then hands a method raw, unconstructed memory as `self` (its mutex and
// vectors hold whatever the allocator left there, so a call could hang or crash). A built
// sampler is in the binding library's registry of live instances; raw memory never is.
void require_constructed(const BoundSampler &sampler) {
    static const py::detail::type_info *const type =
        py::detail::get_type_info(typeid(BoundSampler));
    if (!py::detail::get_object_handle(&sampler, type)) {
        throw py::type_error(
            "NeighborSampler.sample() was called on an instance whose __init__ has not run.");
    }
}

}  // namespace

void register_neighbor_sampler(py::module_ &module) {
    translate_call_too_large();

    using Class = py::class_<BoundSampler>;
    Class cls(module, "NeighborSampler");
    // What py::init with a factory would bind, with access to the instance being built (as
    // `self_`, which the generated signature shows as self: velmora.NeighborSampler).
    cls.def(
        "__init__",
        [](py::detail::value_and_holder &self_, std::vector<std::string> node_types,
           std::vector<EdgeType> edge_types, const py::dict &colptr, const py::dict &row,
           const py::object &node_time, Integer<int> seed) {
            const ConstructionGuard guard(self_.inst, "NeighborSampler");
            if (self_.instance_registered()) {
                // Built while this call's arguments were converted (a seed's __index__ called
                // __init__): ignored, as every __init__ on a built instance is.
                return;
            }
            // Any mapping or iterable of pairs is accepted as node_time, the way
            // dict(...) takes it; its own error propagates unchanged.
            const py::dict node_time_dict = py::isinstance<py::dict>(node_time)
                                                ? py::reinterpret_borrow<py::dict>(node_time)
                                                : py::dict(node_time);
            PythonGraph graph = read_graph(node_types, edge_types, colptr, row, node_time_dict);
            auto sampler = std::make_unique<BoundSampler>(
                std::move(node_types), std::move(edge_types), std::move(graph), seed.value);
            py::detail::initimpl::construct<Class>(self_, sampler.release(),
                                                   Py_TYPE(self_.inst) != self_.type->type);
        },
        py::detail::is_new_style_constructor(), py::arg("node_types"), py::arg("edge_types"),
        py::arg("colptr"), py::arg("row"), py::arg("node_time"), py::arg("seed") = 123);
    cls.def(
        "sample",
        [](BoundSampler &self, const py::dict &num_neighbors, const py::dict &sampling_time_offsets,
           const std::string &entity_table, const py::array &seed_node,
           const py::array &seed_time) {
            require_constructed(self);
            PythonSampleRequest request(self.sampler, num_neighbors, sampling_time_offsets,
                                        seed_node, seed_time);
            self.sampler.sample(request, entity_table);
            return request.take_result();
        },
        py::arg("num_neighbors"), py::arg("sampling_time_offsets"), py::arg("entity_table"),
        py::arg("seed_node"), py::arg("seed_time"));
}

}  // namespace velmora
