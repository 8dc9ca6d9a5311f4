// Induced subgraphs: the edges between the nodes that a shared sample reached.

#include <vector>

#include "modes/mode_call.hpp"
#include "modes/neighborhood.hpp"

namespace velmora {

// The edges of an induced subgraph: every edge of the graph between two sampled nodes, per edge
// type by destination node in local-index order, then in CSC order, in place of the sampled
// edges. The count per "hop" is per layer of destination nodes: the seeds, then the nodes first
// reached in each hop (num_hops + 1 counts).
void ModeCall::induce() {
    std::vector<bool> done(graph_.key_count, false);
    for (const ModeEdge &edge : graph_.edges) {
        if (done[edge.key_slot]) {
            continue;  // a repeated key: its arrays are its last entry's, induced once
        }
        done[edge.key_slot] = true;
        if (!edge.registered) {
            // A destination type outside node_types has no nodes, so no edges in any layer (a
            // call of no hops gets this far): its counts are zeros, as many as every type's.
            state_.num_sampled_edges[edge.key_slot].assign(num_hops_ + 1, 0);
            continue;
        }
        state_.sampled_rows[edge.key_slot].clear();
        state_.sampled_cols[edge.key_slot].clear();
        state_.num_sampled_edges[edge.key_slot].clear();
        if (edge_ids_) {
            (*edge_ids_)[edge.key_slot].clear();
        }
        induce_edge_type(edge);
    }
}

void ModeCall::induce_edge_type(const ModeEdge &edge) {
    LocalIndexMap::Batch sources = state_.maps[edge.source].batch(0);
    const NodeList &destinations = state_.nodes[edge.destination];
    const Int64List &layers = state_.num_sampled_nodes[edge.destination];
    Int64List &rows = state_.sampled_rows[edge.key_slot];
    Int64List &cols = state_.sampled_cols[edge.key_slot];
    Int64List *ids = edge_ids_ ? &(*edge_ids_)[edge.key_slot] : nullptr;
    Int64List &counts = state_.num_sampled_edges[edge.key_slot];
    int64_t j = 0;
    for (const int64_t layer : layers) {
        const size_t before = rows.size();
        for (const int64_t end = j + layer; j < end; ++j) {
            const auto [start, stop] =
                neighborhood_of(edge, destinations[static_cast<size_t>(j)].node);
            for (int64_t p = start; p < stop; ++p) {
                const int64_t local = sources.find(read_once(edge.row + p));
                if (local >= 0) {
                    rows.push_back(local);
                    cols.push_back(j);
                    if (ids) {
                        ids->push_back(p);
                    }
                }
            }
        }
        counts.push_back(static_cast<int64_t>(rows.size() - before));
    }
}

}  // namespace velmora
