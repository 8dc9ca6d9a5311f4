// The frontier loop of one pass of a sample call, a chunk of frontier nodes at a time: the
// pass's shape, the location of each chunk's neighbourhoods, the draws, and the record.

#include <algorithm>
#include <exception>
#include <numeric>
#include <random>

#include "call/errors.hpp"
#include "call/frontier_chunk.hpp"
#include "call/record.hpp"
#include "call/sample_call.hpp"

namespace velmora {

// ---------------------------------------------------------------------------------------------
// The frontier loop's helpers.

namespace {

// Room at the end of sampled_rows and sampled_cols of an edge type, made once for a chunk (or a
// node) and cut back to what was recorded when it goes, also when a check throws.
class EdgeRoom {
public:
    EdgeRoom(EdgeCursor &cursor, int64_t room)
        : rows_(*cursor.rows), cols_(*cursor.cols), base_(rows_.size()) {
        rows_.resize(base_ + static_cast<size_t>(room));
        cols_.resize(base_ + static_cast<size_t>(room));
        out = EdgeOut{rows_.data() + base_, cols_.data() + base_, nullptr};
    }
    ~EdgeRoom() {
        const auto used = static_cast<size_t>(out.rows - (rows_.data() + base_));
        rows_.resize(base_ + used);
        cols_.resize(base_ + used);
    }
    EdgeRoom(const EdgeRoom &) = delete;
    EdgeRoom &operator=(const EdgeRoom &) = delete;

    EdgeOut out;  // the edge ids are kept apart: record_edge_ids

private:
    Int64List &rows_;
    Int64List &cols_;
    size_t base_;
};

template <typename Taken>
inline void record_taken(EdgeCursor &cursor, EdgeRoom &room, NodeRef frontier, int64_t dst_local,
                         const Taken &taken) {
    LocalIndexMap::Batch seen = cursor.map->batch(frontier.batch);
    seen.reserve(static_cast<uint64_t>(taken.size()));
    record_node(map_numbering(seen, *cursor.source_nodes, frontier.batch), cursor.row, taken,
                dst_local, room.out);
    *cursor.edge_count += taken.size();
}

inline void record_range(EdgeCursor &cursor, EdgeRoom &room, NodeRef frontier, int64_t dst_local,
                         int64_t first, int64_t last) {
    record_taken(cursor, room, frontier, dst_local, Stretch{first, last});
}

// Kept out of line, as choose_positions is: inlined into the chunk loop, the two make it larger
// and slower (about 2% more instructions on small in-cache draws).
[[gnu::noinline]] void record_positions(EdgeCursor &cursor, EdgeRoom &room, NodeRef frontier,
                                        int64_t dst_local, const int64_t *positions,
                                        int64_t count) {
    record_taken(cursor, room, frontier, dst_local, Chosen{positions, count});
}

// The steps after the time search (the checks of cut_stretch, the cut to the latest k), and the
// record. The node's stretch becomes the one taken, for the edge ids.
inline void take_latest(EdgeCursor &cursor, EdgeRoom &room, int64_t fan_out, PlannedNode &node) {
    node.first = cut_stretch(cursor, fan_out, node.first, node.last);
    if (node.first != node.last) {
        record_range(cursor, room, node.frontier, node.local, node.first, node.last);
    }
}

inline void take_window(EdgeCursor &cursor, EdgeRoom &room, PlannedNode &node) {
    node.first = cut_stretch(cursor, /*keep=*/0, node.first, node.last);
    if (node.first != node.last) {
        record_range(cursor, room, node.frontier, node.local, node.first, node.last);
    }
}

// The row positions of the edges that a chunk's record took, in their order: kept apart from
// the record, so that a call that does not ask for them pays one test per chunk.
void record_edge_ids(Int64List &ids, CutMode mode, const PlannedNode *plan, int64_t n,
                     const int64_t *positions) {
    for (int64_t g = 0; g < n; ++g) {
        const PlannedNode &node = plan[g];
        if (mode != CutMode::kWindow && node.positions >= 0) {  // drawn
            const int64_t *chosen = positions + node.positions;
            ids.insert(ids.end(), chosen, chosen + node.num_positions);
        } else if (mode != CutMode::kWindow || node.positions >= 0) {
            const size_t at = ids.size();
            ids.resize(at + static_cast<size_t>(node.last - node.first));
            std::iota(ids.begin() + static_cast<std::ptrdiff_t>(at), ids.end(), node.first);
        }
    }
}

}  // namespace

PassShape SampleCall::pass_shape(size_t edge, const HopParameters &parameters) const {
    const SamplerGraph &g = graph_;
    const SamplerGraph::EdgeSlots slots = g.edge_slots[edge];
    const bool timed = g.has_node_time[slots.source];
    const bool temporal = timed && !state_.seed_times.empty();
    const Int64View &colptr = g.colptr[slots.key];
    const Int64View &row = g.row[slots.key];
    return PassShape{
        EdgeArrays{&g.edge_type_keys[edge], &g.type_names[slots.source],
                   &g.type_names[slots.destination], colptr.data(), colptr.size(), row.data(),
                   row.size(), timed ? g.node_time[slots.source].data() : nullptr,
                   timed ? g.node_time[slots.source].size() : 0},
        Cut{!temporal ? CutMode::kNone
                      : (parameters.is_window ? CutMode::kWindow : CutMode::kLatest),
            parameters.fan_out, parameters.start_offset, parameters.end_offset,
            state_.seed_times.data()},
        (parameters.is_window && !temporal) || (!parameters.is_window && parameters.fan_out == 0)};
}

void SampleCall::expand_edge_type(size_t edge, const HopParameters &parameters) {
    CallState &state = state_;
    const SamplerGraph::EdgeSlots slots = graph_.edge_slots[edge];
    const auto [begin, end] = state.frontier_ranges[slots.destination];
    if (begin == end) {
        return;
    }
    const PassShape shape = pass_shape(edge, parameters);
    if (shape.takes_nothing) {
        return;
    }
    EdgeCursor cursor{shape.edge,
                      &state.local_nodes[slots.destination],
                      &state.local_index_maps[slots.source],
                      &state.local_nodes[slots.source],
                      &state.sampled_rows[slots.key],
                      &state.sampled_cols[slots.key],
                      &state.num_sampled_edges[slots.key].back(),
                      state.edge_ids ? &(*state.edge_ids)[slots.key] : nullptr};
    const Cut &cut = shape.cut;
    uniform_pass_ = uniform_ && cut.mode == CutMode::kLatest;
    if (uniform_pass_) {
        pass_start_ = *generator_;
        pass_draws_ = 0;
    }

    // The frontier goes in chunks: every neighbourhood of a chunk is located (and, for a random
    // draw, its positions chosen) before any of it is recorded, so that the cache misses of a
    // chunk's reads overlap instead of following one another. A node that a check refuses ends
    // its chunk, whose nodes before it are recorded; the next chunk begins with that node and
    // raises its error there. So a call fails at the first node, in frontier order, that any
    // check refuses, with everything before it recorded and the generator advanced by exactly
    // the draws before it.
    prefetch_colptr(cursor, cursor.frontier_nodes->data(), begin, std::min(end, begin + kChunk));
    int64_t i = begin;
    while (i < end) {
        if (state.stop && state.stop->poll()) {
            state.stop->raise_if_stopped();
        }
        const int64_t last = std::min(end, i + kChunk);
        i += expand_chunk(cursor, cut, i, last, end);
        if (i < last) {
            // a chunk cut short
            prefetch_colptr(cursor, cursor.frontier_nodes->data(), i, std::min(end, i + kChunk));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The frontier loop, a chunk at a time.

inline int64_t SampleCall::expand_chunk(EdgeCursor &cursor, const Cut &cut, int64_t first,
                                        int64_t last, int64_t frontier_end) {
    CallState &state = state_;
    // Re-read every chunk: the previous chunk may have appended to this list (a relation from a
    // type to itself) and moved it.
    const NodeRef *nodes = cursor.frontier_nodes->data();
    const int64_t *row_ids = cursor.row;
    PlannedNode *plan = state.plan;
    std::vector<int64_t> &positions = state.positions;
    positions.clear();
    // Held in locals: read through the reference, they are loaded again for every node, since
    // the stores of the record could, as far as the compiler knows, have changed them.
    const CutMode mode = cut.mode;
    const int64_t fan_out = cut.fan_out;

    // 1 and 2. Locate every neighbourhood, up to the first node that a check refuses, which
    // raises its error when it is the chunk's first; Floyd's draw advances the generator here,
    // in frontier order.
    const int64_t n = locate_chunk(
        cursor, cut, nodes, first, last, frontier_end, plan, state.searches,
        [&](PlannedNode &node, int64_t start, int64_t degree) {
            node.positions = static_cast<int64_t>(positions.size());
            choose_positions(start, degree, fan_out, positions);
            node.num_positions = fan_out;
            for (size_t q = static_cast<size_t>(node.positions); q < positions.size(); ++q) {
                __builtin_prefetch(row_ids + positions[q]);
            }
            return positions.size() < kMaxPlannedPositions;  // else the rest waits a chunk
        });

    if (uniform_pass_) {
        return draw_uniform_chunk(cursor, cut, n);
    }

    // 3. Record, in frontier order, into room made once for the chunk.
    int64_t most = 0;
    for (int64_t g = 0; g < n; ++g) {
        const PlannedNode &node = plan[g];
        const int64_t span = node.last - node.first;
        switch (mode) {
            case CutMode::kNone:
                most += node.positions < 0 ? span : node.num_positions;
                break;
            case CutMode::kLatest:
                most += fan_out > 0 ? std::min(span, fan_out) : span;
                break;
            case CutMode::kWindow:
                most += node.positions < 0 ? 0 : span;
                break;
        }
    }
    EdgeRoom room(cursor, most);
    for (int64_t g = 0; g < n; ++g) {
        PlannedNode &node = plan[g];
        switch (mode) {
            case CutMode::kNone:
                if (node.positions < 0) {
                    record_range(cursor, room, node.frontier, node.local, node.first, node.last);
                } else {
                    record_positions(cursor, room, node.frontier, node.local,
                                     positions.data() + node.positions, node.num_positions);
                }
                break;
            case CutMode::kLatest:
                if (node.first != node.last) {
                    take_latest(cursor, room, fan_out, node);
                }
                break;
            case CutMode::kWindow:
                if (node.positions >= 0) {  // a window that is not empty by its bounds alone
                    take_window(cursor, room, node);
                }
                break;
        }
    }
    if (cursor.ids) {
        record_edge_ids(*cursor.ids, mode, plan, n, positions.data());
    }
    return n;
}

// ---------------------------------------------------------------------------------------------
// Uniform draws among the neighbours in time.

// In frontier order, as the threaded passes take them: a node's checks (its stretch's endpoint
// times; a stretch taken whole, every time in it), its draw of k when its stretch has more than
// k, and, before its record, a time for every neighbour it drew. A refused node ends the call
// once the nodes before it are recorded, with the generator where their draws leave it: a
// check of the endpoints refuses before the node draws; a drawn neighbour without a time after,
// so the generator goes back to the pass's start and on by the draws of the nodes before.
int64_t SampleCall::draw_uniform_chunk(EdgeCursor &cursor, const Cut &cut, int64_t n) {
    PlannedNode *plan = state_.plan;
    std::vector<int64_t> &positions = state_.positions;
    const int64_t k = cut.fan_out;
    const int64_t *row_ids = cursor.row;
    std::exception_ptr refused;
    int64_t ready = n;
    int64_t most = 0;
    for (int64_t g = 0; g < n; ++g) {
        PlannedNode &node = plan[g];
        const int64_t span = node.last - node.first;
        try {
            if (k >= 0 && k < span) {
                check_stretch_ends(cursor, node.first, node.last);
                node.positions = static_cast<int64_t>(positions.size());
                choose_positions(node.first, span, k, positions);
                node.num_positions = k;
                for (size_t q = static_cast<size_t>(node.positions); q < positions.size(); ++q) {
                    __builtin_prefetch(row_ids + positions[q]);
                }
                most += k;
            } else if (span > 0) {
                cut_stretch(cursor, /*keep=*/0, node.first, node.last);
                most += span;
            }
        } catch (...) {
            refused = std::current_exception();
            ready = g;
            break;
        }
    }
    {
        EdgeRoom room(cursor, most);
        for (int64_t g = 0; g < ready; ++g) {
            const PlannedNode &node = plan[g];
            if (node.positions >= 0) {
                const int64_t *chosen = positions.data() + node.positions;
                try {
                    check_drawn(cursor, chosen, k);
                } catch (...) {
                    *generator_ = pass_start_;
                    generator_->discard(pass_draws_);
                    throw;
                }
                pass_draws_ += static_cast<uint64_t>(k);
                record_positions(cursor, room, node.frontier, node.local, chosen, k);
            } else if (node.first != node.last) {
                record_range(cursor, room, node.frontier, node.local, node.first, node.last);
            }
        }
    }
    if (cursor.ids) {
        record_edge_ids(*cursor.ids, CutMode::kLatest, plan, ready, positions.data());
    }
    if (refused) {
        std::rethrow_exception(refused);
    }
    return ready;
}

// ---------------------------------------------------------------------------------------------
// Floyd's draw.

[[gnu::noinline]] void SampleCall::choose_positions(int64_t start, int64_t degree, int64_t k,
                                                    std::vector<int64_t> &positions) {
    // The chosen positions are kept in a set of k entries instead of a mark per position, so
    // the cost is in proportion to k, not to the degree; the positions drawn are the same.
    const size_t base = positions.size();
    positions.resize(base + static_cast<size_t>(k));
    std::mt19937 &generator = *generator_;
    floyd_draw([&generator] { return static_cast<uint32_t>(generator()); }, start, degree, k,
               positions.data() + base, state_.marks);
}

}  // namespace velmora
