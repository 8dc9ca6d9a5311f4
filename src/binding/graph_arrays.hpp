#pragma once

#include <string>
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

}  // namespace velmora
