#include "module/bindings.hpp"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "sampler/neighbor_sampler.hpp"

namespace velmora {

// Call policy of the methods: the instance must have been constructed. An object made by
// NeighborSampler.__new__ alone has no sampler behind it, and pybind11 would hand the method
// freshly allocated storage that no constructor has run on.
struct constructed_self {};

}  // namespace velmora

namespace pybind11::detail {

template <>
struct process_attribute<velmora::constructed_self>
    : process_attribute_default<velmora::constructed_self> {
    // Runs after the arguments are converted and before the method is entered.
    static void precall(function_call &call) {
        auto *self = reinterpret_cast<instance *>(call.args[0].ptr());
        const value_and_holder v_h =
            self->get_value_and_holder(get_type_info(typeid(velmora::NeighborSampler)));
        if (!v_h || !v_h.holder_constructed()) {
            throw type_error("NeighborSampler.__init__() has not been called on this object.");
        }
    }
};

}  // namespace pybind11::detail

namespace velmora {

namespace py = pybind11;

void register_neighbor_sampler(py::module_ &module) {
    py::class_<NeighborSampler>(module, "NeighborSampler")
        .def(py::init([](std::vector<std::string> node_types, std::vector<EdgeType> edge_types,
                         const py::dict &colptr, const py::dict &row, const py::object &node_time,
                         int seed) {
                 // Any mapping or iterable of pairs is accepted as node_time, the way
                 // dict(...) takes it; its own error propagates unchanged.
                 const py::dict node_time_dict = py::isinstance<py::dict>(node_time)
                                                     ? py::reinterpret_borrow<py::dict>(node_time)
                                                     : py::dict(node_time);
                 return new NeighborSampler(std::move(node_types), std::move(edge_types), colptr,
                                            row, node_time_dict, seed);
             }),
             py::arg("node_types"), py::arg("edge_types"), py::arg("colptr"), py::arg("row"),
             py::arg("node_time"), py::arg("seed") = 123)
        .def("sample", &NeighborSampler::sample, py::arg("num_neighbors"),
             py::arg("sampling_time_offsets"), py::arg("entity_table"), py::arg("seed_node"),
             py::arg("seed_time"), constructed_self{});
}

}  // namespace velmora
