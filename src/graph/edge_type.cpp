/*
 * Builds the lookup key of an edge type triple.
 */
#include "graph/edge_type.hpp"

namespace velmora {

std::string edge_type_key(const EdgeType &edge_type) {
    const auto &[src, rel, dst] = edge_type;
    std::string key;
    // The 4 counts both "__" separators, so the appends never reallocate.
    key.reserve(src.size() + rel.size() + dst.size() + 4);
    key.append(src).append("__").append(rel).append("__").append(dst);
    return key;
}

}  // namespace velmora
