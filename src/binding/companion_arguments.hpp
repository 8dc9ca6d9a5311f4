#pragma once

// The arguments that the companion's Sampler takes beside velmora's: the edge times and weights
// of its constructor, the further seeds of a shared call.

#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "graph/edge_type.hpp"
#include "graph/neighbor_sampler.hpp"
#include "modes/mode_call.hpp"
#include "modes/mode_graph.hpp"

namespace velmora {

namespace py = pybind11;

// The edge times and weights of a constructor call, per edge type entry, and the arrays that
// keep their memory alive.
struct PythonEdgeExtras {
    std::vector<EdgeExtras> extras;
    std::vector<py::object> owners;
};

// Reads `edge_time` and `edge_weight` (None, or dicts keyed as `row` is): every key an edge
// type's key, every value a one-dimensional array as long as that edge type's row, of dtype
// int64 for times and float64 for weights, and every weight finite and at least 0. Each
// failure raises TypeError (a wrong type or dtype) or ValueError (a wrong key, shape, length
// or weight) whose message names the argument and the edge type. The arrays are the caller's
// (read by every call, not copied); a key shared by several entries takes its arrays from its
// last entry, so its times and weights are as long as that entry's row.
PythonEdgeExtras read_edge_extras(const std::vector<EdgeType> &edge_types,
                                  const GraphArrays &arrays, const py::object &edge_time,
                                  const py::object &edge_weight);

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
