#include "sampler/neighbor_sampler.hpp"

#include <algorithm>

#include "module/validation.hpp"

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

// A view of dictionary[key]. The value is checked again as it is read, because a dict subclass
// may return something else than what the earlier check saw.
Int64View view_of(const py::dict &dictionary, const std::string &key, const std::string &name) {
    const py::array array = to_array(dictionary[py::str(key)]);
    check_array(array, "Type '" + key + "' in " + name, /*ndim=*/1, /*check_dtype=*/true);
    return Int64View::of(array);
}

}  // namespace

NeighborSampler::NeighborSampler(std::vector<std::string> node_types_,
                                 std::vector<EdgeType> edge_types_, const py::dict &colptr_,
                                 const py::dict &row_, const py::dict &node_time_, int seed)
    : node_types(std::move(node_types_)), edge_types(std::move(edge_types_)) {
    // 1-2. The type lists, repetitions kept, and the key of every edge type.
    edge_type_keys.reserve(edge_types.size());
    for (const EdgeType &edge_type : edge_types) {
        edge_type_keys.push_back(edge_type_key(edge_type));
    }

    // 3-6. Names, ranks and dtypes of the three dictionaries, before any data is read.
    check_typed_dict(colptr_, "colptr", edge_type_keys, /*ndim=*/1, /*check_dtype=*/true);
    check_typed_dict(row_, "row", edge_type_keys, /*ndim=*/1, /*check_dtype=*/true);
    is_temporal = !node_time_.empty();
    check_typed_dict(node_time_, "node_time", node_types, /*ndim=*/1, /*check_dtype=*/true);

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

    // 7. A view of colptr and row for every edge type; a missing key raises KeyError.
    colptr.resize(key_count);
    row.resize(key_count);
    for (size_t e = 0; e < edge_types.size(); ++e) {
        const size_t k = edge_slots[e].key;
        colptr[k] = view_of(colptr_, edge_type_keys[e], "colptr");
        row[k] = view_of(row_, edge_type_keys[e], "row");
    }

    // 8. Node times for the node types that the dictionary names.
    node_time.resize(type_names.size());
    has_node_time.assign(type_names.size(), false);
    for (size_t i = 0; i < node_types.size(); ++i) {
        if (node_time_.contains(py::str(node_types[i]))) {
            const size_t slot = node_type_slot[i];
            node_time[slot] = view_of(node_time_, node_types[i], "node_time");
            has_node_time[slot] = true;
        }
    }

    // 9. The standard MT19937 seeding from the 32-bit pattern of the seed.
    generator.seed(static_cast<uint32_t>(seed));
}

}  // namespace velmora
