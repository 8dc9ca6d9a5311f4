#pragma once

// What a Python sampler object of either extension module holds, and the two steps that every
// method of such a class shares: building it in __init__, and refusing an instance whose
// __init__ never ran.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "graph/edge_type.hpp"
#include "graph/neighbor_sampler.hpp"

namespace velmora {

namespace py = pybind11;

// The graph arrays of a constructor call, and the Python objects that keep their memory alive.
struct PythonGraph {
    GraphArrays arrays;
    std::vector<py::object> owners;
};

// Checks the constructor's three dictionaries (names, ranks and dtypes, before any data is
// read), then reads a view of colptr and row for every edge type and of node_time for every node
// type that the dictionary names, in the order of the lists. Any mapping or iterable of pairs
// is accepted as node_time, the way dict(...) takes it (its own error propagates unchanged). A
// missing colptr or row key raises the KeyError of its lookup.
PythonGraph read_graph(const std::vector<std::string> &node_types,
                       const std::vector<EdgeType> &edge_types, const py::dict &colptr,
                       const py::dict &row, const py::object &node_time);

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

// Held for the whole of an __init__ on `instance`; throws std::runtime_error (RuntimeError in
// Python) if another __init__ on it is running. `class_name` names the class in the message.
// Plain C++: no Python is needed to keep the list of running ones.
//
// Why a second __init__ on an instance whose __init__ is still running is refused: the binding
// library ignores an __init__ on a built instance, but it cannot tell that one is
// under way: an __init__ that started while another one was waiting in a callback of its
// arguments (a dict subclass's __getitem__, from that callback or from another thread) would
// build the instance too, and the first one would then build it a second time over the
// registered holder, which leaves the instance unusable and aborts the interpreter when it is
// deleted.
class ConstructionGuard {
public:
    ConstructionGuard(const void *instance, const char *class_name);
    ~ConstructionGuard();
    ConstructionGuard(const ConstructionGuard &) = delete;
    ConstructionGuard &operator=(const ConstructionGuard &) = delete;

private:
    const void *instance_;
};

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
