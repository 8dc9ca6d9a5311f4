#pragma once

#include <cstdint>

namespace velmora {

// One read of a graph array that the caller shares with the sampler. The caller may write the
// array while a call runs (another thread in a NumPy copy, which lets the interpreter lock go;
// another process through shared memory), so a value that indexes memory must be read exactly
// once, checked, and used as checked. A plain load does not promise that: the compiler may load
// the element again where the value is used. A relaxed atomic load is a single load (a plain
// `mov` on x86-64) that the compiler may neither repeat nor split.
inline int64_t read_once(const int64_t *p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }

}  // namespace velmora
