// The velmora extension module: one registration function per concept.

#include <pybind11/pybind11.h>

#include "binding/bindings.hpp"

PYBIND11_MODULE(velmora, module) { velmora::register_neighbor_sampler(module); }
