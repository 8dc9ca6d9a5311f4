// The working state of the calls of the sampling modes (ModeState, mode_call.hpp): its reset
// at the start of a call, what it keeps at the end, and what that costs.

#include <algorithm>

#include "call/call_state.hpp"
#include "modes/chunk_pick.hpp"
#include "modes/mode_call.hpp"

namespace velmora {

ModeState::ModeState() = default;
ModeState::~ModeState() = default;

void ModeState::begin(size_t num_slots, size_t registered, size_t key_count) {
    nodes.resize(num_slots);
    maps.resize(num_slots);
    for (NodeList &list : nodes) {
        list.clear();
    }
    arena.rewind();
    frontier_ranges.assign(registered, {0, 0});
    seed_times.clear();
    num_sampled_nodes.assign(registered, Int64List{0});
    num_sampled_edges.assign(key_count, {});
    sampled_rows.resize(key_count);
    sampled_cols.resize(key_count);
    for (size_t key = 0; key < key_count; ++key) {
        sampled_rows[key].clear();
        sampled_cols[key].clear();
    }
}

void ModeState::end() {
    for (NodeList &list : nodes) {
        trim_kept(list, list.size());
    }
    for (LocalIndexMap &map : maps) {
        map.trim();
    }
    // A shared subgraph's one table takes a chunk of the arena as large as the call's nodes,
    // which the next call would reuse (and keep) for a handful of slots: the arena goes when
    // it holds far more than the call took.
    if (arena.bytes() > 4 * arena.taken() * sizeof(LocalIndexSlot) + (size_t{1} << 16)) {
        arena = LocalIndexArena();
    } else {
        arena.trim();
    }
    for (auto *lists : {&sampled_rows, &sampled_cols}) {
        for (Int64List &list : *lists) {
            trim_kept(list, list.size());
        }
    }
    trim_kept(seed_times, seed_times.size());
    // The chunks beyond the call's largest frontier go, each with its fixed blocks (some 7 KB);
    // the others keep about what the call's largest pass put in them.
    chunks.resize(std::min(chunks.size(), chunks_used));
    chunks_used = 0;
    for (const auto &chunk : chunks) {
        trim_kept(chunk->positions, chunk->most_positions);
        trim_kept(chunk->ids, chunk->most_positions);
        trim_kept(chunk->ends, chunk->most_ends);
        chunk->most_positions = chunk->most_ends = 0;
        chunk->scratch.trim();
    }
}

size_t ModeState::kept_bytes() const {
    size_t bytes = 0;
    for (const NodeList &list : nodes) {
        bytes += list.capacity() * sizeof(NodeRef);
    }
    bytes += arena.bytes();
    for (const auto *lists : {&sampled_rows, &sampled_cols}) {
        for (const Int64List &list : *lists) {
            bytes += list.capacity() * sizeof(int64_t);
        }
    }
    for (const LocalIndexMap &map : maps) {
        bytes += map.bytes();
    }
    bytes += seed_times.capacity() * sizeof(int64_t);
    for (const auto &chunk : chunks) {
        bytes += sizeof(Chunk) +
                 (chunk->positions.capacity() + chunk->ids.capacity() + chunk->ends.capacity()) *
                     sizeof(int64_t) +
                 chunk->scratch.bytes();
    }
    return bytes;
}

}  // namespace velmora
