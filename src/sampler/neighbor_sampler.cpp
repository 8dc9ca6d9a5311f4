#include "sampler/neighbor_sampler.hpp"

#include <algorithm>
#include <stdexcept>

namespace velmora {

namespace {

// Position of `name` in `names`, appending it when absent.
size_t slot_of(std::vector<std::string> &names, const std::string &name) {
    const auto it = std::find(names.begin(), names.end(), name);
    if (it != names.end()) {
        return static_cast<size_t>(it - names.begin());
    }
    names.push_back(name);
    return names.size() - 1;
}

}  // namespace

NeighborSampler::NeighborSampler(std::vector<std::string> node_types_,
                                 std::vector<EdgeType> edge_types_, GraphArrays arrays, int seed)
    : node_types(std::move(node_types_)), edge_types(std::move(edge_types_)) {
    if (arrays.colptr.size() != edge_types.size() || arrays.row.size() != edge_types.size() ||
        arrays.node_time.size() != node_types.size()) {
        throw std::invalid_argument(
            "GraphArrays needs a colptr and a row view per edge type and a node_time entry per "
            "node type.");
    }
    // The type lists, repetitions kept, and the key of every edge type.
    edge_type_keys.reserve(edge_types.size());
    for (const EdgeType &edge_type : edge_types) {
        edge_type_keys.push_back(edge_type_key(edge_type));
    }
    is_temporal = arrays.is_temporal;

    // Slots: the distinct node type names first, then source types that no entry names.
    for (const std::string &name : node_types) {
        node_type_slot.push_back(slot_of(type_names, name));
    }
    registered_types = type_names.size();
    std::vector<std::string> key_names;
    for (size_t e = 0; e < edge_types.size(); ++e) {
        const std::string &destination = destination_type(edge_types[e]);
        const auto registered_end = type_names.begin() + static_cast<std::ptrdiff_t>(registered_types);
        const auto dst = std::find(type_names.begin(), registered_end, destination);
        const bool registered = dst != registered_end;
        const size_t destination_slot =
            registered ? static_cast<size_t>(dst - type_names.begin()) : 0;
        destination_registered.push_back(registered);
        // Taken after the destination: a source type outside node_types is appended to
        // type_names, which invalidates the iterators into it.
        const size_t source_slot = slot_of(type_names, source_type(edge_types[e]));
        edge_slots.push_back(
            EdgeSlots{slot_of(key_names, edge_type_keys[e]), source_slot, destination_slot});
    }
    key_count = key_names.size();

    // The views of colptr and row by key slot; of a repeated key, the last entry's.
    colptr.resize(key_count);
    row.resize(key_count);
    for (size_t e = 0; e < edge_types.size(); ++e) {
        const size_t k = edge_slots[e].key;
        colptr[k] = arrays.colptr[e];
        row[k] = arrays.row[e];
    }

    // Node times for the node types that have them.
    node_time.resize(type_names.size());
    has_node_time.assign(type_names.size(), false);
    for (size_t i = 0; i < node_types.size(); ++i) {
        if (arrays.node_time[i]) {
            const size_t slot = node_type_slot[i];
            node_time[slot] = *arrays.node_time[i];
            has_node_time[slot] = true;
        }
    }

    // The standard MT19937 seeding from the 32-bit pattern of the seed.
    generator.seed(static_cast<uint32_t>(seed));
}

}  // namespace velmora
