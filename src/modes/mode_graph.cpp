/*
 * Flattens the type names and per-entry arrays into slots and edge records that the sampling modes
 * read. A first pass numbers node types and edge keys, and a second fills each edge with views and
 * pointers into the caller's arrays. Those arrays must therefore outlive the graph.
 */
#include "modes/mode_graph.hpp"

#include <stdexcept>

namespace velmora {

ModeGraph::ModeGraph(const std::vector<std::string> &node_types,
                     const std::vector<EdgeType> &edge_types, const GraphArrays &arrays,
                     const std::vector<EdgeExtras> &extras) {
    // The loops below index these arrays by entry number without further checks, so the lengths
    // must agree first.
    if (arrays.colptr.size() != edge_types.size() || arrays.row.size() != edge_types.size() ||
        extras.size() != edge_types.size() || arrays.node_time.size() != node_types.size()) {
        throw std::invalid_argument("ModeGraph needs the arrays of every type entry.");
    }
    std::unordered_map<std::string, size_t> type_index;
    for (const std::string &name : node_types) {
        node_type_slot.push_back(slot_of(type_names, type_index, name));
    }
    registered_types = type_names.size();
    // Copied before source types join type_index, so the destination lookup below finds only names
    // from node_types.
    node_type_index = type_index;
    std::vector<std::string> key_names;
    std::unordered_map<std::string, size_t> key_index;
    std::vector<size_t> last_entry;  // per key slot
    for (size_t e = 0; e < edge_types.size(); ++e) {
        edge_type_keys.push_back(edge_type_key(edge_types[e]));
        source_types.push_back(source_type(edge_types[e]));
        const auto dst = node_type_index.find(destination_type(edge_types[e]));
        ModeEdge edge{};
        edge.registered = dst != node_type_index.end();
        // 0 is also a real slot, so `registered` has to be tested before this is used.
        edge.destination = edge.registered ? dst->second : 0;
        edge.source = slot_of(type_names, type_index, source_types.back());
        edge.key_slot = slot_of(key_names, key_index, edge_type_keys.back());
        last_entry.resize(key_names.size());
        // Later entries overwrite earlier ones: keys a, b, a get slots 0, 1, 0 and last_entry {2,
        // 1}, so entries 0 and 2 both read the arrays of entry 2.
        last_entry[edge.key_slot] = e;
        edges.push_back(edge);
    }
    key_count = key_names.size();

    node_time.resize(type_names.size());
    has_node_time.assign(type_names.size(), false);
    for (size_t i = 0; i < node_types.size(); ++i) {
        // For a name listed twice, the last entry that has times wins; one without times erases
        // nothing.
        if (arrays.node_time[i]) {
            node_time[node_type_slot[i]] = *arrays.node_time[i];
            has_node_time[node_type_slot[i]] = true;
        }
    }
    is_temporal = arrays.is_temporal;
    for (size_t e = 0; e < edges.size(); ++e) {
        ModeEdge &edge = edges[e];
        const size_t last = last_entry[edge.key_slot];
        // Addresses are taken only now that both vectors have stopped growing; a later push_back
        // could reallocate and leave them dangling.
        edge.key = &edge_type_keys[e];
        edge.source_name = &type_names[edge.source];
        edge.destination_name = &type_names[edge.destination];
        edge.colptr = arrays.colptr[last].data();
        edge.colptr_size = arrays.colptr[last].size();
        edge.row = arrays.row[last].data();
        edge.row_size = arrays.row[last].size();
        if (has_node_time[edge.source]) {
            edge.times = node_time[edge.source].data();
            edge.num_times = node_time[edge.source].size();
        }
        edge.edge_time = extras[last].edge_time;
        edge.edge_weight = extras[last].edge_weight;
        is_temporal = is_temporal || edge.edge_time != nullptr;
        has_extras = has_extras || edge.edge_weight != nullptr || edge.edge_time != nullptr;
    }
}

}  // namespace velmora
