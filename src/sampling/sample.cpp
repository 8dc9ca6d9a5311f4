// One sample call: setup, the hop loop, and the neighbour draw.

#include <algorithm>
#include <stdexcept>

#include "module/validation.hpp"
#include "sampler/neighbor_sampler.hpp"
#include "sampling/call_state.hpp"
#include "sampling/errors.hpp"
#include "sampling/time_window.hpp"

namespace velmora {

// ---------------------------------------------------------------------------------------------
// Error messages of the hot loop.

void throw_node_outside_colptr(const std::string &key, const std::string &type, int64_t node,
                               int64_t colptr_size) {
    throw std::runtime_error("Node id " + std::to_string(node) + " of type '" + type +
                             "' is outside the colptr of edge type '" + key + "', which has " +
                             std::to_string(colptr_size) + " entries (node ids must lie in [0, " +
                             std::to_string(std::max<int64_t>(colptr_size - 1, 0)) + ")).");
}

void throw_invalid_neighborhood(const std::string &key, int64_t node, int64_t start, int64_t stop,
                                int64_t row_size) {
    throw std::runtime_error("Invalid colptr of edge type '" + key + "' at node " +
                             std::to_string(node) + ": colptr[" + std::to_string(node) +
                             "] = " + std::to_string(start) + " and colptr[" +
                             std::to_string(node + 1) + "] = " + std::to_string(stop) +
                             ", but 0 <= colptr[v] <= colptr[v + 1] <= len(row) = " +
                             std::to_string(row_size) + " must hold.");
}

void throw_row_outside_node_time(const std::string &key, const std::string &type,
                                 int64_t position, int64_t node, int64_t node_time_size) {
    throw std::runtime_error("Node id " + std::to_string(node) + " at position " +
                             std::to_string(position) + " of the row of edge type '" + key +
                             "' is outside the node_time of type '" + type + "', which has " +
                             std::to_string(node_time_size) + " entries.");
}

void throw_seed_outside_node_time(const std::string &type, int64_t seed, int64_t node,
                                  int64_t node_time_size) {
    throw std::runtime_error("Seed " + std::to_string(seed) + " has node id " +
                             std::to_string(node) + ", which is outside the node_time of type '" +
                             type + "' with " + std::to_string(node_time_size) + " entries.");
}

void throw_fan_out_too_short(const std::string &key, int64_t size, uint64_t num_hops) {
    throw std::runtime_error("The fan-out list of '" + key + "' in num_neighbors has " +
                             std::to_string(size) + " entries, but the call runs " +
                             std::to_string(num_hops) + " hops.");
}

void throw_unsorted_neighborhood() {
    throw std::runtime_error("Found invalid non-sorted temporal neighborhood");
}

// ---------------------------------------------------------------------------------------------
// Calls on one sampler never overlap.

class NeighborSampler::CallGuard {
public:
    explicit CallGuard(NeighborSampler &sampler) : sampler_(sampler) {
        const auto self = std::this_thread::get_id();
        if (!sampler_.call_mutex.try_lock()) {
            if (sampler_.calling_thread.load() == self) {
                throw std::runtime_error(
                    "NeighborSampler.sample is already running on this sampler: a call from "
                    "inside it (from a callback of one of its arguments) is refused.");
            }
            // Another thread's call is running (it let the interpreter lock go inside a
            // callback or a NumPy copy): wait for it without holding the lock.
            py::gil_scoped_release release;
            sampler_.call_mutex.lock();
        }
        sampler_.calling_thread.store(self);
    }
    ~CallGuard() {
        // A call that fails leaves nothing behind: the containers are empty between calls.
        sampler_.release_scratch();
        sampler_.calling_thread.store(std::thread::id{});
        sampler_.call_mutex.unlock();
    }
    CallGuard(const CallGuard &) = delete;
    CallGuard &operator=(const CallGuard &) = delete;

private:
    NeighborSampler &sampler_;
};

// ---------------------------------------------------------------------------------------------
// Setup.

namespace {

// With node times, a non-empty seed_time gives every seed its time, so it must be as long as
// seed_node.
void check_seed_count(bool is_temporal, const py::array &seed_node, const py::array &seed_time) {
    if (is_temporal && seed_time.size() > 0 && seed_time.size() != seed_node.size()) {
        throw std::runtime_error("'seed_node' and 'seed_time' size mismatch.");
    }
}

}  // namespace

void NeighborSampler::reset_scratch() {
    num_sampled_nodes.assign(registered_types, std::vector<int64_t>{0});
    sampled_batch.assign(registered_types, {});
    sampled_nodes.assign(registered_types, {});
    num_sampled_edges.assign(key_count, std::vector<int64_t>{0});
    sampled_cols.assign(key_count, {});
    sampled_rows.assign(key_count, {});
}

void NeighborSampler::release_scratch() {
    for (auto *container : {&num_sampled_nodes, &num_sampled_edges, &sampled_batch,
                            &sampled_nodes, &sampled_cols, &sampled_rows}) {
        std::vector<std::vector<int64_t>>().swap(*container);
    }
}

void NeighborSampler::place_seeds(CallState &state, size_t entity_slot,
                                  const py::array &seed_node, const py::array &seed_time) const {
    // Checked again where they are read: since the checks at the start of the call, Python code
    // has run (a dict subclass's __getitem__, an argument's __array__ or __index__), and it may
    // have changed a seed array in place. Assigning a new dtype to it changes its element count
    // and its item size, so reading it as it was checked would read past its end.
    check_array(seed_node, "seed_node", /*ndim=*/1, /*check_dtype=*/true);
    check_array(seed_time, "seed_time", /*ndim=*/1, /*check_dtype=*/true);
    check_seed_count(is_temporal, seed_node, seed_time);
    const Int64View seeds = Int64View::of(seed_node);
    const int64_t n = seeds.size();
    state.frontier_ranges[entity_slot] = {0, n};
    std::vector<NodeRef> &nodes = state.local_nodes[entity_slot];
    LocalIndexMap &map = state.local_index_maps[entity_slot];
    nodes.reserve(static_cast<size_t>(n));
    map.reserve(n);
    for (int64_t i = 0; i < n; ++i) {
        // Every position is its own seed, also when a node id repeats: batch i, local index i.
        nodes.push_back(NodeRef{i, seeds[i]});
        map.insert(i, seeds[i]);
    }

    // Reference times. Without node times they are never read, so a seed_time of another
    // length is then not read at all.
    if (!is_temporal || n == 0) {
        return;
    }
    if (seed_time.size() > 0) {
        const Int64View times = Int64View::of(seed_time);  // as long as seed_node (checked)
        state.seed_times.assign(times.data(), times.data() + n);
    } else if (has_node_time[entity_slot]) {
        const Int64View &times = node_time[entity_slot];
        state.seed_times.resize(static_cast<size_t>(n));
        for (int64_t i = 0; i < n; ++i) {
            const int64_t v = seeds[i];
            if (static_cast<uint64_t>(v) >= static_cast<uint64_t>(times.size())) {
                throw_seed_outside_node_time(type_names[entity_slot], i, v, times.size());
            }
            state.seed_times[static_cast<size_t>(i)] = times[v];
        }
    }
}

NeighborSampler::SampleResult NeighborSampler::sample(const py::dict &num_neighbors,
                                                      const py::dict &sampling_time_offsets,
                                                      const std::string &entity_table,
                                                      const py::array &seed_node,
                                                      const py::array &seed_time) {
    CallGuard guard(*this);

    // 1-4. The argument checks come first: a call refused here changes nothing.
    check_typed_dict(num_neighbors, "num_neighbors", edge_type_keys, /*ndim=*/1,
                     /*check_dtype=*/true);
    check_typed_dict(sampling_time_offsets, "sampling_time_offsets", edge_type_keys, /*ndim=*/2,
                     /*check_dtype=*/false);
    check_array(seed_node, "seed_node", /*ndim=*/1, /*check_dtype=*/true);
    check_array(seed_time, "seed_time", /*ndim=*/1, /*check_dtype=*/true);

    // 5. The entity table.
    const auto entity = std::find(node_types.begin(), node_types.end(), entity_table);
    if (entity == node_types.end()) {
        throw std::runtime_error("Invalid entity table '" + entity_table + "'.");
    }
    const size_t entity_slot = node_type_slot[static_cast<size_t>(entity - node_types.begin())];

    // 6. Seed count match.
    check_seed_count(is_temporal, seed_node, seed_time);

    // 7-8. Result containers and working state.
    reset_scratch();
    CallState state;
    state.local_nodes.resize(type_names.size());
    state.local_index_maps.resize(type_names.size());
    state.frontier_ranges.assign(registered_types, {0, 0});

    // 9. Edge type pass: every edge type is exactly one of count-based and window, and the
    // hop count is the longest fan-out list or window table.
    std::vector<py::str> keys;
    keys.reserve(edge_types.size());
    for (size_t e = 0; e < edge_types.size(); ++e) {
        const std::string &key = edge_type_keys[e];
        keys.emplace_back(key);
        const py::str &key_str = keys.back();
        const bool count_based = num_neighbors.contains(key_str);
        if (count_based && sampling_time_offsets.contains(key_str)) {
            throw std::runtime_error(
                "'sampling_time_offsets' and 'num_neighbors' may not contain the same edge "
                "type. '" + key + "' appears in both.");
        }
        if (count_based) {
            const py::array fan_outs = to_array(num_neighbors[key_str]);
            state.num_hops = std::max(state.num_hops, static_cast<uint64_t>(fan_outs.size()));
            continue;
        }
        const py::array windows = to_array(sampling_time_offsets[key_str]);
        // Checked again as read: a dict subclass may hand out another value than the one that
        // check_typed_dict saw, and the shape reads below need two dimensions.
        check_array(windows, "Type '" + key + "' in sampling_time_offsets", /*ndim=*/2,
                    /*check_dtype=*/false);
        state.num_hops = std::max(state.num_hops, static_cast<uint64_t>(windows.shape(0)));
        if (!has_node_time[edge_slots[e].source]) {
            throw std::runtime_error("'sampling_time_offsets' contains '" + key + "' but " +
                                     source_type(edge_types[e]) +
                                     " is not included in 'node_time'.");
        }
        if (windows.shape(1) != 2) {
            throw std::runtime_error("'sampling_time_offsets' at '" + key +
                                     "' does not have shape (N, 2).");
        }
    }

    // 10-12. The seeds, their reference times, and their results.
    place_seeds(state, entity_slot, seed_node, seed_time);
    const std::vector<NodeRef> &seeds = state.local_nodes[entity_slot];
    num_sampled_nodes[entity_slot][0] = static_cast<int64_t>(seeds.size());
    for (const NodeRef &seed : seeds) {
        sampled_batch[entity_slot].push_back(seed.batch);
        sampled_nodes[entity_slot].push_back(seed.node);
    }

    // The hop loop: hops in order, edge types in `edge_types` order, frontier nodes in
    // local-index order. Together with the draw order this fixes every local index.
    for (uint64_t hop = 0; hop < state.num_hops; ++hop) {
        for (size_t e = 0; e < edge_types.size(); ++e) {
            if (!destination_registered[e]) {
                // The frontier of a type outside node_types does not exist.
                throw std::out_of_range("unordered_map::at");
            }
            num_sampled_edges[edge_slots[e].key].push_back(0);
            const HopParameters parameters = read_hop_parameters(
                num_neighbors, sampling_time_offsets, keys[e], e, hop, state.num_hops);
            expand_edge_type(state, e, parameters);
        }
        // End of hop: each type's frontier moves on to the nodes first reached in this hop.
        for (const size_t slot : node_type_slot) {
            auto &[begin, end] = state.frontier_ranges[slot];
            const auto &nodes = state.local_nodes[slot];
            const auto n = static_cast<int64_t>(nodes.size());
            num_sampled_nodes[slot].push_back(n - end);
            for (int64_t j = end; j < n; ++j) {
                sampled_batch[slot].push_back(nodes[static_cast<size_t>(j)].batch);
                sampled_nodes[slot].push_back(nodes[static_cast<size_t>(j)].node);
            }
            begin = end;
            end = n;
        }
    }

    return assemble_results();
}

// ---------------------------------------------------------------------------------------------
// The hop loop.

NeighborSampler::HopParameters NeighborSampler::read_hop_parameters(
    const py::dict &num_neighbors, const py::dict &sampling_time_offsets, const py::str &key,
    size_t edge, uint64_t hop, uint64_t num_hops) const {
    HopParameters parameters;
    const std::string &key_name = edge_type_keys[edge];
    if (num_neighbors.contains(key)) {
        // Fetched anew every hop, and checked as read: a dict subclass may hand out a
        // different value than the one checked at the start of the call.
        const py::array fan_outs = to_array(num_neighbors[key]);
        check_array(fan_outs, "Type '" + key_name + "' in num_neighbors", /*ndim=*/1,
                    /*check_dtype=*/true);
        const auto size = static_cast<int64_t>(fan_outs.size());
        if (hop >= static_cast<uint64_t>(size)) {
            throw_fan_out_too_short(key_name, size, num_hops);
        }
        parameters.fan_out = Int64View::of(fan_outs)[static_cast<int64_t>(hop)];
        return parameters;
    }
    // Window row `hop`, read by Python item access on the value as the caller stored it, so
    // that object arrays and nested lists may hold None as the start offset.
    parameters.is_window = true;
    const py::object window = sampling_time_offsets[key][py::int_(hop)];
    const py::object start = window[py::int_(0)];
    if (!start.is_none()) {
        parameters.start_offset = start.cast<int64_t>();
    }
    parameters.end_offset = py::object(window[py::int_(1)]).cast<int64_t>();
    return parameters;
}

void NeighborSampler::expand_edge_type(CallState &state, size_t edge,
                                       const HopParameters &parameters) {
    const EdgeSlots slots = edge_slots[edge];
    const std::string &key = edge_type_keys[edge];
    const auto [begin, end] = state.frontier_ranges[slots.destination];
    const bool temporal = has_node_time[slots.source] && !state.seed_times.empty();
    if (begin == end || (parameters.is_window && !temporal) ||
        (!parameters.is_window && parameters.fan_out == 0)) {
        return;
    }

    const Int64View &colptr_view = colptr[slots.key];
    const Int64View &row_view = row[slots.key];
    const int64_t *cp = colptr_view.data();
    const int64_t num_columns = colptr_view.size() - 1;  // -1 for an empty colptr
    const int64_t *row_ids = row_view.data();
    const int64_t row_size = row_view.size();
    const int64_t *times = has_node_time[slots.source] ? node_time[slots.source].data() : nullptr;
    const int64_t num_times = has_node_time[slots.source] ? node_time[slots.source].size() : 0;
    const std::string &source_name = type_names[slots.source];

    EdgeCursor cursor{&key,
                      row_ids,
                      row_size,
                      &sampled_rows[slots.key],
                      &sampled_cols[slots.key],
                      &num_sampled_edges[slots.key].back(),
                      &state.marks};
    LocalIndexMap &source_map = state.local_index_maps[slots.source];
    std::vector<NodeRef> &source_nodes = state.local_nodes[slots.source];

    // The time of the neighbour at position p; its id is checked against node_time first.
    const auto time_at = [&](int64_t p) {
        const int64_t w = row_ids[p];
        if (static_cast<uint64_t>(w) >= static_cast<uint64_t>(num_times)) {
            throw_row_outside_node_time(key, source_name, p, w, num_times);
        }
        return times[w];
    };
    // Every taken neighbour of a temporal stretch must have a time, also the unprobed ones.
    const auto check_times_exist = [&](int64_t first, int64_t last) {
        for (int64_t p = first; p < last; ++p) {
            if (static_cast<uint64_t>(row_ids[p]) >= static_cast<uint64_t>(num_times)) {
                throw_row_outside_node_time(key, source_name, p, row_ids[p], num_times);
            }
        }
    };

    // Each window bound is the same for every frontier node of a seed; they differ by seed.
    for (int64_t i = begin; i < end; ++i) {
        // Copied: when source and destination types are the same, the draw appends to the
        // list that holds this node.
        const NodeRef frontier = state.local_nodes[slots.destination][static_cast<size_t>(i)];
        const int64_t v = frontier.node;
        if (static_cast<uint64_t>(v) >= static_cast<uint64_t>(num_columns) || num_columns < 0) {
            throw_node_outside_colptr(key, type_names[slots.destination], v, colptr_view.size());
        }
        int64_t start = cp[v];
        const int64_t stop = cp[v + 1];
        if (start < 0 || start > stop || stop > row_size) {
            throw_invalid_neighborhood(key, v, start, stop, row_size);
        }
        if (start == stop) {
            continue;
        }

        if (!temporal) {
            // 1. No reference times: take all, or draw k at random.
            draw_neighbors(cursor, frontier, i, start, stop, parameters.fan_out, source_map,
                           source_nodes);
            continue;
        }

        const int64_t seed_time = state.seed_times[static_cast<size_t>(frontier.batch)];
        if (!parameters.is_window) {
            // 2. Temporal, count-based: the latest k neighbours not later than the seed's time.
            const int64_t q = upper_bound_by_time(start, stop, seed_time, time_at);
            if (q - start > 1 && time_at(start) > time_at(q - 1)) {
                throw_unsorted_neighborhood();
            }
            if (parameters.fan_out > 0) {
                start = std::max(start, q - parameters.fan_out);
            }
            if (start == q) {
                continue;
            }
            check_times_exist(start, q);
            draw_neighbors(cursor, frontier, i, start, q, q - start, source_map, source_nodes);
            continue;
        }

        // 3. Temporal window (seed time + start offset, seed time + end offset].
        int64_t p = start;
        if (parameters.start_offset) {
            const TimeBound lower = add_offset(seed_time, *parameters.start_offset);
            if (lower.above) {
                continue;  // no int64 time lies above the lower bound
            }
            if (!lower.below) {
                p = upper_bound_by_time(start, stop, lower.value, time_at);
            }
        }
        const TimeBound upper = add_offset(seed_time, parameters.end_offset);
        if (upper.below) {
            continue;  // no int64 time lies at or below the upper bound
        }
        const int64_t q = upper.above ? stop : upper_bound_by_time(p, stop, upper.value, time_at);
        if (q - p > 1 && time_at(p) > time_at(q - 1)) {
            throw_unsorted_neighborhood();
        }
        if (p == q) {
            continue;
        }
        check_times_exist(p, q);
        draw_neighbors(cursor, frontier, i, p, q, q - p, source_map, source_nodes);
    }
}

// ---------------------------------------------------------------------------------------------
// The neighbour draw.

void NeighborSampler::draw_neighbors(EdgeCursor &cursor, NodeRef frontier, int64_t dst_local,
                                     int64_t start, int64_t end, int64_t k,
                                     LocalIndexMap &local_index_map,
                                     std::vector<NodeRef> &local_nodes) {
    const int64_t degree = end - start;
    const auto record = [&](int64_t position) {
        const int64_t n = cursor.row[position];
        const LocalIndexMap::Found found = local_index_map.insert(frontier.batch, n);
        if (found.inserted) {
            local_nodes.push_back(NodeRef{frontier.batch, n});
        }
        cursor.rows->push_back(found.local);
        cursor.cols->push_back(dst_local);
    };

    // 1. Take every neighbour, in stored order; no random numbers are used.
    if (k < 0 || k >= degree) {
        for (int64_t p = start; p < end; ++p) {
            record(p);
        }
        *cursor.edge_count += std::max<int64_t>(degree, 0);
        return;
    }

    // 2. Floyd's algorithm: k distinct positions of [0, degree), in iteration order. The raw
    // 32-bit outputs and a plain 64-bit remainder keep the positions identical on every
    // platform. The chosen positions are kept in a list of k entries instead of a mark per
    // position, so the cost is in proportion to k, not to the degree; the positions drawn are
    // the same. Position j cannot be marked yet: every earlier draw was below j.
    FloydMarks &marks = *cursor.marks;
    marks.reset(k);
    for (int64_t j = degree - k; j < degree; ++j) {
        const uint64_t y = generator();
        const uint64_t t = y % (static_cast<uint64_t>(j) + 1);
        uint64_t position = t;
        if (!marks.mark(t)) {
            position = static_cast<uint64_t>(j);
            marks.mark(position);
        }
        record(start + static_cast<int64_t>(position));
    }
    *cursor.edge_count += k;
}

}  // namespace velmora
