#pragma once

#include <tuple>

#include <pybind11/pybind11.h>

#include "call/sample_request.hpp"
#include "graph/neighbor_sampler.hpp"

namespace velmora {

namespace py = pybind11;

// rows, cols, nodes, batch, num_sampled_nodes, num_sampled_edges: what sample returns.
using PythonResult = std::tuple<py::dict, py::dict, py::dict, py::dict, py::dict, py::dict>;

// The six result dictionaries of a call of `sampler`, of fresh int64 arrays.
PythonResult to_python(const NeighborSampler &sampler, SampleResults &results);

}  // namespace velmora
