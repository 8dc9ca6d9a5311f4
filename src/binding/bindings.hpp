#pragma once

#include <pybind11/pybind11.h>

namespace velmora {

// Registers velmora.NeighborSampler with its constructor and sample.
void register_neighbor_sampler(pybind11::module_ &module);

}  // namespace velmora
