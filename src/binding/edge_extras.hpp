#pragma once

#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "graph/edge_type.hpp"
#include "graph/neighbor_sampler.hpp"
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

}  // namespace velmora
