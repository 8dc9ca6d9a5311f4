#pragma once

// What a Python sampler object of either extension module holds, and the two steps that every
// method of such a class shares: building it in __init__, and refusing an instance whose
// __init__ never ran.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "binding/construction_guard.hpp"
#include "binding/graph_arrays.hpp"
#include "graph/edge_type.hpp"
#include "graph/neighbor_sampler.hpp"

namespace velmora {

namespace py = pybind11;

// The sampler, and the Python objects whose memory its views read, released after it.
// velmora.NeighborSampler is this; the companion's Sampler adds its threads and modes to it.
struct BoundSampler {
    BoundSampler(std::vector<std::string> node_types, std::vector<EdgeType> edge_types,
                 PythonGraph graph, int seed)
        : owners(std::move(graph.owners)),
          sampler(std::move(node_types), std::move(edge_types), std::move(graph.arrays), seed) {}

    std::vector<py::object> owners;
    NeighborSampler sampler;
};

// Class.__new__(Class) makes an instance whose __init__ never ran; the binding library then
// hands a method raw, unconstructed memory as `self` (its mutex and vectors hold whatever the
// allocator left there, so a call could hang or crash). A built instance is in the binding
// library's registry of live instances; raw memory never is. `use` names what was asked of it
// ("NeighborSampler.sample() was called").
template <typename Holder>
void require_constructed(const Holder &holder, const char *use) {
    static const py::detail::type_info *const type = py::detail::get_type_info(typeid(Holder));
    if (!py::detail::get_object_handle(&holder, type)) {
        throw py::type_error(std::string(use) + " on an instance whose __init__ has not run.");
    }
}

// The body of Class.__init__ for a class bound as py::class_<Holder>: what py::init with a
// factory would bind, with access to the instance being built (`self_`, which the generated
// signature shows as `self: module.Class`). `make()` reads the arguments and returns the new
// holder. A second __init__ while this one runs (from a callback of its arguments or from
// another thread) is refused; one whose argument conversion built the instance changes
// nothing. `class_name` names the class in the refusal.
template <typename Holder, typename Make>
void construct_sampler(py::detail::value_and_holder &self_, const char *class_name, Make &&make) {
    const ConstructionGuard guard(self_.inst, class_name);
    if (self_.instance_registered()) {
        // Built while this call's arguments were converted (an __index__ of an integer
        // argument called __init__): ignored, as every __init__ on a built instance is.
        return;
    }
    std::unique_ptr<Holder> holder = make();
    py::detail::initimpl::construct<py::class_<Holder>>(self_, holder.release(),
                                                        Py_TYPE(self_.inst) != self_.type->type);
}

}  // namespace velmora
