// One sample call of the sampling modes: setup, the hop loop, and each pass's cut, pick and
// record.

#include "modes/mode_call.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "sampling/errors.hpp"
#include "sampling/read_once.hpp"
#include "sampling/time_window.hpp"

namespace velmora {

namespace {

// Frontier nodes per chunk: the unit of a pass's work that a thread takes, and the unit in
// which the record follows the picks.
constexpr int64_t kChunkNodes = 256;

// How a pass cuts each neighbourhood before its policy picks.
enum class PassCut {
    kAll,         // no reference times: the whole neighbourhood
    kLatest,      // the latest k of those not later than the seed's time
    kAdmissible,  // every one not later than the seed's time
    kWindow,      // those in (seed time + start offset, seed time + end offset]
};

// The time of the edge at row position p: its own, or its source node's (whose id is checked
// against node_time first).
inline int64_t time_at(const ModeEdge &edge, int64_t p) {
    if (edge.edge_time) {
        return edge.edge_time[p];
    }
    const int64_t w = read_once(edge.row + p);
    if (static_cast<uint64_t>(w) >= static_cast<uint64_t>(edge.num_times)) {
        throw_row_outside_node_time(*edge.key_name, *edge.source_name, p, w, edge.num_times);
    }
    return edge.node_time[w];
}

// The first position of the time-sorted stretch [first, last) whose time is above `limit`.
inline int64_t upper_bound_time(const ModeEdge &edge, int64_t first, int64_t last, int64_t limit) {
    int64_t count = last - first;
    while (count > 0) {
        const int64_t step = count / 2;
        if (limit < time_at(edge, first + step)) {
            count = step;
        } else {
            first += step + 1;
            count -= step + 1;
        }
    }
    return first;
}

// The sortedness check of a cut stretch: the first time no later than the last.
inline void check_sorted(const ModeEdge &edge, int64_t first, int64_t last) {
    if (last - first > 1 && time_at(edge, first) > time_at(edge, last - 1)) {
        throw_unsorted_neighborhood();
    }
}

// With node times, a non-empty seed_time gives every seed its time.
void check_seed_count(bool is_temporal, int64_t num_seeds, int64_t num_seed_times) {
    if (is_temporal && num_seed_times > 0 && num_seed_times != num_seeds) {
        throw std::runtime_error("'seed_node' and 'seed_time' size mismatch.");
    }
}

}  // namespace

// One hop of one edge type.
struct ModeCall::Pass {
    const ModeEdge *edge;
    size_t index;  // of the edge type entry
    uint64_t hop;
    PassCut cut;
    PickRule rule;
    std::optional<int64_t> start_offset;
    int64_t end_offset;
    int64_t begin;  // the frontier: [begin, end) of the destination type's nodes
    int64_t end;
    bool checks_times;  // node times are read: every taken neighbour must have one
};

// The picks of a chunk of frontier nodes, in frontier order: the positions of every node
// located, and where each node's end; the error of the node that ended the chunk, if any.
struct ModeCall::Chunk {
    std::vector<int64_t> positions;
    std::vector<int64_t> ends;
    std::exception_ptr error;
    PickScratch scratch;
};

ModeCall::ModeCall(const ModeGraph &graph, ModeOptions options, ParallelPasses *threads,
                   std::vector<Int64List> *edge_ids)
    : graph_(graph), options_(options), threads_(threads), edge_ids_(edge_ids) {}

ModeCall::~ModeCall() = default;

void ModeCall::run(NeighborSampler &sampler, SampleRequest &request,
                   const std::string &entity_table) {
    stops_ = request.stops_on_request();
    NeighborSampler::Hold hold(sampler, request);
    const size_t entity_slot = setup(request, entity_table);
    place_seeds(request, entity_slot);
    const auto num_seeds = static_cast<int64_t>(nodes_[entity_slot].size());
    num_sampled_nodes_[entity_slot][0] = num_seeds;
    use_threads_ =
        threads_ && threads_->num_threads() > 1 && num_seeds >= ParallelPasses::threads_from();
    // The call's only draw from the generator, at the same point of every call that gets
    // this far, whatever it samples and however it fails afterwards.
    call_key_ = hold.draw_call_key();
    run_hops(request);
    SampleResults results{num_sampled_nodes_, nodes_,        num_sampled_edges_,
                          sampled_cols_,      sampled_rows_, false};
    request.deliver(results);
}

size_t ModeCall::setup(SampleRequest &request, const std::string &entity_table) {
    // The argument checks come first: a call refused here changes nothing.
    const SeedLengths lengths = request.check_arguments();
    const auto entity = graph_.node_type_index.find(entity_table);
    if (entity == graph_.node_type_index.end()) {
        throw std::runtime_error("Invalid entity table '" + entity_table + "'.");
    }
    check_seed_count(graph_.is_temporal, lengths.nodes, lengths.times);

    const size_t num_slots = graph_.type_names.size();
    num_sampled_nodes_.assign(graph_.registered_types, Int64List{0});
    num_sampled_edges_.assign(graph_.key_count, {});
    sampled_rows_.assign(graph_.key_count, {});
    sampled_cols_.assign(graph_.key_count, {});
    nodes_.assign(num_slots, {});
    tables_.resize(num_slots);
    for (NodeTable &table : tables_) {
        table.clear();
    }
    frontier_ranges_.assign(graph_.registered_types, {0, 0});
    if (edge_ids_) {
        edge_ids_->resize(graph_.key_count);
        for (Int64List &ids : *edge_ids_) {
            ids.clear();
        }
    }

    // Every edge type is exactly one of count-based and window; the hop count is the longest
    // fan-out list or window table. Windows need times: the source type's, or the edges' own.
    for (size_t e = 0; e < graph_.edges.size(); ++e) {
        const ModeEdge &edge = graph_.edges[e];
        const EdgeTypeRequest table = request.edge_type(e);
        num_hops_ = std::max(num_hops_, table.num_rows);
        if (!table.is_window) {
            continue;
        }
        if (!graph_.has_node_time[edge.source] && !edge.edge_time) {
            throw std::runtime_error("'sampling_time_offsets' contains '" + *edge.key_name +
                                     "' but " + graph_.source_types[e] +
                                     " is not included in 'node_time'.");
        }
        if (table.num_columns != 2) {
            throw std::runtime_error("'sampling_time_offsets' at '" + *edge.key_name +
                                     "' does not have shape (N, 2).");
        }
    }
    check_hop_count(num_hops_, graph_.registered_types, graph_.key_count);
    return entity->second;
}

void ModeCall::place_seeds(SampleRequest &request, size_t entity_slot) {
    const Seeds placed = request.seeds();
    const Int64View seeds = placed.nodes;
    check_seed_count(graph_.is_temporal, seeds.size(), placed.num_times);
    const int64_t n = seeds.size();
    const bool timed =
        graph_.is_temporal && n > 0 && (placed.num_times > 0 || graph_.has_node_time[entity_slot]);
    if (timed && !options_.disjoint) {
        throw std::invalid_argument(
            "disjoint=False samples one subgraph shared by all seeds, which cannot respect a "
            "time per seed: this call has seed times (from seed_time or the entity table's "
            "node_time), so it needs disjoint=True.");
    }
    frontier_ranges_[entity_slot] = {0, n};
    NodeList &nodes = nodes_[entity_slot];
    NodeTable &table = tables_[entity_slot];
    nodes.reserve(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        // Every position is a seed of its own, also when a node id repeats; in a shared call a
        // repeated id is reached again at its first position.
        const int64_t node = read_once(seeds.data() + i);
        nodes.push_back(NodeRef{i, node});
        table.insert(options_.disjoint ? i : 0, node, i);
    }
    if (!timed) {
        return;
    }
    seed_times_.resize(static_cast<size_t>(n));
    if (placed.num_times > 0) {
        const Int64View times = request.seed_times();  // as long as seed_node (checked)
        std::copy(times.data(), times.data() + n, seed_times_.begin());
        return;
    }
    const Int64View &times = graph_.node_time[entity_slot];
    for (int64_t i = 0; i < n; ++i) {
        const int64_t v = nodes[static_cast<size_t>(i)].node;
        if (static_cast<uint64_t>(v) >= static_cast<uint64_t>(times.size())) {
            throw_seed_outside_node_time(graph_.type_names[entity_slot], i, v, times.size());
        }
        seed_times_[static_cast<size_t>(i)] = times[v];
    }
}

void ModeCall::run_hops(SampleRequest &request) {
    // Hops in order, edge types in `edge_types` order, frontier nodes in local-index order.
    for (uint64_t hop = 0; hop < num_hops_; ++hop) {
        for (size_t e = 0; e < graph_.edges.size(); ++e) {
            const ModeEdge &edge = graph_.edges[e];
            if (!edge.registered) {
                // The frontier of a type outside node_types does not exist.
                throw std::out_of_range("unordered_map::at");
            }
            num_sampled_edges_[edge.key].push_back(0);
            expand(e, request.hop_parameters(e, hop, num_hops_), hop);
            if (stops_) {
                request.check_stop();
            }
        }
        end_hop();
    }
}

void ModeCall::end_hop() {
    // Each type's frontier moves on to the nodes first reached in this hop.
    for (const size_t slot : graph_.node_type_slot) {
        auto &[begin, end] = frontier_ranges_[slot];
        const auto n = static_cast<int64_t>(nodes_[slot].size());
        num_sampled_nodes_[slot].push_back(n - end);
        begin = end;
        end = n;
    }
}

void ModeCall::expand(size_t e, const HopParameters &parameters, uint64_t hop) {
    const ModeEdge &edge = graph_.edges[e];
    const auto [begin, end] = frontier_ranges_[edge.destination];
    const bool timed = edge.edge_time || graph_.has_node_time[edge.source];
    const bool temporal = timed && !seed_times_.empty();
    if (begin == end || (parameters.is_window && !temporal) ||
        (!parameters.is_window && parameters.fan_out == 0)) {
        return;
    }
    PassCut cut = PassCut::kAll;
    if (temporal) {
        cut = parameters.is_window                           ? PassCut::kWindow
              : options_.strategy == TemporalStrategy::kLast ? PassCut::kLatest
                                                             : PassCut::kAdmissible;
    }
    const Pass pass{&edge,
                    e,
                    hop,
                    cut,
                    PickRule{parameters.is_window ? -1 : parameters.fan_out, edge.edge_weight},
                    parameters.start_offset,
                    parameters.end_offset,
                    begin,
                    end,
                    cut != PassCut::kAll && !edge.edge_time};
    pick_all(pass);
    for (size_t c = 0; begin + static_cast<int64_t>(c) * kChunkNodes < end; ++c) {
        record_chunk(pass, *chunks_[c], begin + static_cast<int64_t>(c) * kChunkNodes);
    }
}

void ModeCall::pick_all(const Pass &pass) {
    const auto num_chunks =
        static_cast<size_t>((pass.end - pass.begin + kChunkNodes - 1) / kChunkNodes);
    while (chunks_.size() < num_chunks) {
        chunks_.push_back(std::make_unique<Chunk>());
    }
    const bool weighted = pass.rule.weights != nullptr;
    const auto task = [this, &pass, weighted](size_t c) {
        Chunk &chunk = *chunks_[c];
        const int64_t first = pass.begin + static_cast<int64_t>(c) * kChunkNodes;
        const int64_t last = std::min(pass.end, first + kChunkNodes);
        if (options_.replace) {
            weighted ? pick_chunk<WeightedWithReplacement>(pass, chunk, first, last)
                     : pick_chunk<UniformWithReplacement>(pass, chunk, first, last);
        } else {
            weighted ? pick_chunk<WeightedPick>(pass, chunk, first, last)
                     : pick_chunk<UniformPick>(pass, chunk, first, last);
        }
    };
    if (use_threads_ && num_chunks > 1) {
        threads_->for_each(num_chunks, task);
    } else {
        for (size_t c = 0; c < num_chunks; ++c) {
            task(c);
            if (chunks_[c]->error) {
                break;
            }
        }
    }
    // The first refused node in frontier order raises its error, however the chunks ran.
    for (size_t c = 0; c < num_chunks; ++c) {
        if (chunks_[c]->error) {
            std::rethrow_exception(chunks_[c]->error);
        }
    }
}

template <typename Policy>
void ModeCall::pick_chunk(const Pass &pass, Chunk &chunk, int64_t first, int64_t last) {
    const ModeEdge &edge = *pass.edge;
    const NodeRef *frontier = nodes_[edge.destination].data();
    const int64_t num_columns = edge.colptr_size - 1;
    chunk.positions.clear();
    chunk.ends.clear();
    chunk.error = nullptr;
    try {
        for (int64_t j = first; j < last; ++j) {
            const NodeRef node = frontier[j];
            const int64_t v = node.node;
            if (static_cast<uint64_t>(v) >= static_cast<uint64_t>(num_columns) || num_columns < 0) {
                throw_node_outside_colptr(*edge.key_name, *edge.destination_name, v,
                                          edge.colptr_size);
            }
            const int64_t start = read_once(edge.colptr + v);
            const int64_t stop = read_once(edge.colptr + v + 1);
            if (start < 0 || start > stop || stop > edge.row_size) {
                throw_invalid_neighborhood(*edge.key_name, v, start, stop, edge.row_size);
            }
            const auto [lo, hi] = cut_of(pass, node, start, stop);
            const size_t before = chunk.positions.size();
            if (lo < hi) {
                DrawStream stream(call_key_, pass.hop, pass.index, static_cast<uint64_t>(j));
                Policy::pick(pass.rule, lo, hi, stream, chunk.scratch, chunk.positions);
            }
            if (pass.checks_times) {
                for (size_t q = before; q < chunk.positions.size(); ++q) {
                    (void)time_at(edge, chunk.positions[q]);
                }
            }
            chunk.ends.push_back(static_cast<int64_t>(chunk.positions.size()));
        }
    } catch (...) {
        chunk.error = std::current_exception();
    }
}

std::pair<int64_t, int64_t> ModeCall::cut_of(const Pass &pass, NodeRef node, int64_t start,
                                             int64_t stop) const {
    const ModeEdge &edge = *pass.edge;
    if (pass.cut == PassCut::kAll || start == stop) {
        return {start, stop};
    }
    const int64_t seed_time = seed_times_[static_cast<size_t>(node.batch)];
    if (pass.cut != PassCut::kWindow) {
        const int64_t last = upper_bound_time(edge, start, stop, seed_time);
        check_sorted(edge, start, last);
        const int64_t k = pass.rule.fan_out;
        const bool latest = pass.cut == PassCut::kLatest && k >= 0;
        return {latest ? std::max(start, last - k) : start, last};
    }
    int64_t first = start;
    if (pass.start_offset) {
        const TimeBound lower = add_offset(seed_time, *pass.start_offset);
        if (lower.above) {
            return {stop, stop};
        }
        if (!lower.below) {
            first = upper_bound_time(edge, start, stop, lower.value);
        }
    }
    const TimeBound upper = add_offset(seed_time, pass.end_offset);
    if (upper.below) {
        return {stop, stop};
    }
    const int64_t last = upper.above ? stop : upper_bound_time(edge, first, stop, upper.value);
    check_sorted(edge, first, last);
    return {first, std::max(first, last)};
}

void ModeCall::record_chunk(const Pass &pass, const Chunk &chunk, int64_t first) {
    const ModeEdge &edge = *pass.edge;
    NodeList &sources = nodes_[edge.source];
    NodeTable &table = tables_[edge.source];
    Int64List &rows = sampled_rows_[edge.key];
    Int64List &cols = sampled_cols_[edge.key];
    Int64List *ids = edge_ids_ ? &(*edge_ids_)[edge.key] : nullptr;
    size_t at = 0;
    for (size_t g = 0; g < chunk.ends.size(); ++g) {
        const int64_t j = first + static_cast<int64_t>(g);
        // Read by index: with a relation from a type to itself, the frontier's own list grows
        // (and may move) as new nodes are recorded.
        const int64_t batch = nodes_[edge.destination][static_cast<size_t>(j)].batch;
        const int64_t key_batch = options_.disjoint ? batch : 0;
        for (; at < static_cast<size_t>(chunk.ends[g]); ++at) {
            const int64_t p = chunk.positions[at];
            const int64_t n = read_once(edge.row + p);
            const NodeTable::Found found =
                table.insert(key_batch, n, static_cast<int64_t>(sources.size()));
            if (found.inserted) {
                sources.push_back(NodeRef{batch, n});
            }
            rows.push_back(found.local);
            cols.push_back(j);
            if (ids) {
                ids->push_back(p);
            }
        }
    }
    num_sampled_edges_[edge.key].back() += static_cast<int64_t>(at);
}

}  // namespace velmora
