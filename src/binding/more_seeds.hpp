#pragma once

#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "modes/mode_call.hpp"
#include "modes/mode_graph.hpp"

namespace velmora {

namespace py = pybind11;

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
                                const py::array &seed_time);

}  // namespace velmora
