#pragma once

#include <string>
#include <tuple>

namespace velmora {

// (source node type, relation, destination node type), in the order of the Python tuple.
// A std::tuple so that the binding layer converts any three-item sequence of strings.
using EdgeType = std::tuple<std::string, std::string, std::string>;

inline const std::string &source_type(const EdgeType &edge_type) { return std::get<0>(edge_type); }
inline const std::string &destination_type(const EdgeType &edge_type) {
    return std::get<2>(edge_type);
}

// The string that names an edge type in every dictionary, inputs and results alike:
// "src__rel__dst", joined without escaping. Triples whose parts contain "__" can share a key;
// they then share every entry keyed by it.
std::string edge_type_key(const EdgeType &edge_type);

}  // namespace velmora
