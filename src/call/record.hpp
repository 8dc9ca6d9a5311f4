#pragma once

// The record: the one step that every loop (the plain loop, the threads' passes and whole
// calls, the modes' loop) takes for a frontier node once its neighbours are chosen. Each taken
// neighbour is numbered in the node's batch, a node reached for the first time joining the node
// list, and its edge is written. The loops differ only in how they number a node (the plain
// and modes loops in the call's own map, the threads with numbers of their own that are put in
// place later), which each gives as a callable, `number(node)`: the node's local index, new or
// not, with room made beforehand in the batch's table for every neighbour the node takes.
//
// The callables are lambdas over the loop's own locals: inlined, those stay in registers, where
// the members of a numbering object are reloaded after every store of an edge (the compiler
// cannot tell that the stores leave them alone), which cost the threads' record 5-10%.

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "call/local_index_map.hpp"

namespace velmora {

// The neighbours a node takes, by their row positions: a stretch [first, last), or `count`
// chosen positions.
struct Stretch {
    int64_t first;
    int64_t last;
    int64_t size() const { return last - first; }
    int64_t at(int64_t q) const { return first + q; }
};

struct Chosen {
    const int64_t *positions;
    int64_t count;
    int64_t size() const { return count; }
    int64_t at(int64_t q) const { return positions[q]; }
};

// Where a record writes a node's edges: its neighbours' local indices, the node's own local
// index once per edge, and (where the loop keeps them here; null: not) the edges' row
// positions. The record moves each pointer past what it wrote.
struct EdgeOut {
    int64_t *rows;
    int64_t *cols;
    int64_t *ids;
};

// Records the neighbours row[taken.at(q)] of the frontier node whose local index is `col`.
template <typename Number, typename Taken>
inline void record_node(Number &&number, const int64_t *row, Taken taken, int64_t col,
                        EdgeOut &out) {
    // `taken` by value: a copy that no store of an edge can change, so it stays in registers.
    const int64_t count = taken.size();
    if constexpr (std::is_same_v<Taken, Stretch>) {
        // A pointer over the stretch: one register where an index, its bound and its base
        // take three, which the loop needs for the numbering.
        for (const int64_t *p = row + taken.first, *end = row + taken.last; p != end; ++p) {
            *out.rows++ = number(*p);
            *out.cols++ = col;
        }
    } else {
        for (int64_t q = 0; q < count; ++q) {
            *out.rows++ = number(row[taken.at(q)]);
            *out.cols++ = col;
        }
    }
    if (out.ids != nullptr) {
        for (int64_t q = 0; q < count; ++q) {
            out.ids[q] = taken.at(q);
        }
        out.ids += count;
    }
}

// The numbering of the loops that number in the call's own map (the plain loop, the modes'):
// a new node's local index is its place in the type's node list. `seen` has room for every
// neighbour the node takes.
inline auto map_numbering(LocalIndexMap::Batch seen, NodeList &nodes, int64_t batch) {
    // The batch's view copied in: held by reference, it would live in memory, and its seed and
    // hash key be loaded again for every edge.
    return [seen, &nodes, batch](int64_t node) mutable {
        const LocalIndexMap::Found found = seen.insert_reserved(node);
        if (found.inserted) {
            nodes.push_back(NodeRef{batch, node});
        }
        return found.local;
    };
}

}  // namespace velmora
