// Whole calls: the threaded frontier loop of a call whose passes draw nothing, each thread
// carrying its batches through every pass; see ParallelPasses::plan_whole.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <vector>

#include "call/call_state.hpp"
#include "call/frontier_chunk.hpp"
#include "call/record.hpp"
#include "call/sample_call.hpp"
#include "call/sample_request.hpp"
#include "threads/parallel_passes.hpp"
#include "threads/parallel_state.hpp"
#include "threads/thread_pool.hpp"

namespace velmora {

using namespace parallel;  // the steps both threaded loops share

namespace {

// Records the edges of a located chunk, plan[0, n), `count` of them, in its walk's lists: the
// lists are sized once for the chunk and written through pointers, and the node list is cut
// back to the new nodes at the end.
void record_walk(const ParallelPasses::WalkPass &pass, ParallelPasses::Walk &walk,
                 LocalIndexArena &arena, Table *tables, const NodeRef *seeds, bool record_ids,
                 const PlannedNode *plan, int64_t n, int64_t count) {
    if (count == 0) {
        return;
    }
    const auto edges = static_cast<size_t>(count);
    const size_t edges_before = walk.rows.size();
    walk.rows.resize(edges_before + edges);
    walk.cols.resize(edges_before + edges);
    if (record_ids) {
        walk.ids.resize(edges_before + edges);
    }
    NodeList &list = walk.nodes[pass.source];
    size_t num_nodes = list.size();
    list.resize(num_nodes + edges);
    EdgeOut out{walk.rows.data() + edges_before, walk.cols.data() + edges_before,
                record_ids ? walk.ids.data() + edges_before : nullptr};
    NodeRef *nodes = list.data();
    const HashKey &key = table_key();
    for (int64_t g = 0; g < n; ++g) {
        const PlannedNode &item = plan[g];
        const int64_t taken = item.last - item.first;
        if (taken == 0) {
            continue;
        }
        const int64_t batch = item.frontier.batch;
        Table &table = tables[batch];
        table.reserve(static_cast<uint64_t>(taken), key, arena);
        // A walk numbers its batches' new nodes in its own list of the type, which leads with
        // the seeds when the type is the entity table's.
        const int64_t seed = seeds ? seeds[batch].node : 0;
        const int64_t seed_local = batch - walk.batch_begin;
        const auto number = [&](int64_t w) {
            if (seeds && w == seed) {
                return seed_local;
            }
            const Found found = table.insert_reserved(w, static_cast<int64_t>(num_nodes), key);
            if (found.inserted) {
                nodes[num_nodes++] = NodeRef{batch, w};
            }
            return found.slot->local;
        };
        record_node(number, pass.edge.row, Stretch{item.first, item.last}, item.local, out);
    }
    list.resize(num_nodes);
}

}  // namespace

bool ParallelPasses::plan_whole(const SampleCall &call,
                                const std::vector<HopParameters> &parameters) {
    const SamplerGraph &graph = call.graph();
    const CallState &state = call.state();
    // A walk takes a range of batches: a call of few batches has too few of them to share, and
    // waking the threads for it would cost more than it can save.
    if (!whole_calls_ || num_threads_ <= 1 || num_batches_ == 0 || few_batches()) {
        return false;
    }
    // A walk keeps an end for every run and piece, empty or not, and their count multiplies
    // with every hop where several edge types lead into one type (the pass-by-pass loop keeps
    // only the runs that have nodes): past a bound, the call runs pass by pass.
    constexpr int64_t kMostRunsAndPieces = 4096;
    const size_t num_types = graph.type_names.size();
    const size_t num_edges = graph.edge_types.size();
    walk_passes_.clear();
    hop_runs_.clear();
    std::vector<int64_t> runs(num_types, 0);
    runs[entity_slot_] = 1;  // the seeds
    std::vector<int64_t> frontier_first(num_types, 0);
    std::vector<int64_t> frontier_end = runs;
    int64_t total_runs = 1;
    bool any_takes = false;
    num_pieces_ = 0;
    size_t p = 0;
    for (uint64_t hop = 0; hop < state.num_hops; ++hop) {
        for (size_t e = 0; e < num_edges && p < parameters.size(); ++e, ++p) {
            const HopParameters &parameter = parameters[p];
            const SamplerGraph::EdgeSlots slots = graph.edge_slots[e];
            const PassShape shape = call.pass_shape(e, parameter);
            const bool takes_nothing = shape.takes_nothing;
            // Drawn: k of a neighbourhood without times, or k uniformly among those in time.
            const bool draws =
                !takes_nothing &&
                (shape.cut.mode == CutMode::kNone ? parameter.fan_out >= 0
                                                  : shape.cut.mode == CutMode::kLatest &&
                                                        strategy_ == TemporalStrategy::kUniform);
            if (draws) {
                return false;
            }
            WalkPass pass{shape.edge,
                          shape.cut,
                          false,
                          slots.source,
                          slots.destination,
                          slots.key,
                          frontier_first[slots.destination],
                          frontier_end[slots.destination],
                          runs[slots.source],
                          num_pieces_};
            pass.takes = pass.in_end > pass.in_first && !takes_nothing;
            any_takes = any_takes || pass.takes;
            if (pass.takes) {
                const int64_t made = pass.in_end - pass.in_first;
                runs[slots.source] += made;
                num_pieces_ += made;
                total_runs += made;
                if (total_runs + num_pieces_ > kMostRunsAndPieces) {
                    return false;
                }
            }
            walk_passes_.push_back(pass);
        }
        hop_runs_.insert(hop_runs_.end(), runs.begin(), runs.end());
        // The hop loop's end of hop, as it moves each named type's frontier on (a type named
        // twice moves on twice, to nothing).
        for (const size_t slot : graph.node_type_slot) {
            frontier_first[slot] = frontier_end[slot];
            frontier_end[slot] = runs[slot];
        }
    }
    if (!any_takes) {
        // Nothing to walk (fan-outs of 0, windows without times): the hop loop skips every
        // pass at once, where the walks would wake the threads for nothing.
        return false;
    }
    run_base_.assign(num_types + 1, 0);
    for (size_t t = 0; t < num_types; ++t) {
        run_base_[t + 1] = run_base_[t] + runs[t];
    }
    return true;
}

bool ParallelPasses::run_whole(SampleCall &call, SampleRequest &request,
                               const std::exception_ptr &read_error) {
    const SamplerGraph &graph = call.graph();
    CallState &state = call.state();
    const size_t num_types = graph.type_names.size();
    for (TypeMap &map : maps_) {
        // Each walk empties its own batches' tables (walk_batches): here, on the calling
        // thread, that would be a serial write of every table, most of them last written on
        // other cores.
        map.tables.resize(static_cast<size_t>(num_batches_));
        map.ready = true;
    }
    entity_nodes_ = state.local_nodes[entity_slot_].data();
    ThreadPool &threads = *pool();
    start_walks(threads.size());

    // Every walk, then the first failure in the hop loop's order: a refused node of the
    // earliest piece (of the first walk in batch order there), else the read that failed,
    // after every pass read.
    run_walks(threads, [this](size_t t, size_t w) { walk_batches(t, w); });
    const Walk *failed = nullptr;
    for (size_t t = 0; t < num_walks_; ++t) {
        if (walks_[t]->error && (!failed || walks_[t]->error_piece < failed->error_piece)) {
            failed = walks_[t].get();
        }
    }
    if (failed) {
        std::rethrow_exception(failed->error);
    }
    if (read_error) {
        std::rethrow_exception(read_error);
    }

    // Where every run's nodes and every piece's edges go.
    std::vector<int64_t> run_starts;
    std::vector<int64_t> type_nodes;
    place_runs(num_types, run_starts, type_nodes);
    const std::vector<int64_t> key_edges = place_pieces(state, graph.key_count);

    // The results are written once, where they go: in the request's room, if it lends one, or
    // else in the call's lists.
    room_ = ResultRoom{};
    const bool lent = request.lend_result_room(ResultSizes{type_nodes, key_edges}, room_);
    if (lent) {
        // (Without lent room, the delivery takes them from the call's lists.)
        state.edge_result_sizes.assign(key_edges.begin(), key_edges.end());
        node_stride_ = 1;
        for (NodeList &nodes : state.local_nodes) {
            nodes.clear();  // only the seeds: the request's room has every node
        }
    } else {
        lend_own_lists(call, type_nodes, key_edges);
    }
    count_hop_nodes(call, run_starts, type_nodes);

    // The walks' nodes and edges in their places, each by the worker that walked it, which
    // then empties the walk's lists for the next call.
    run_walks(threads, [this](size_t t, size_t /*w*/) { place_walk(t); });
    walks_placed_ = true;
    return lent;
}

void ParallelPasses::start_walks(size_t workers) {
    // Each worker's share is an equal range of the batches, the same from call to call, so
    // that the tables and lists of its walks stay in its core's caches; a share is cut into
    // halves, quarters and so on, walked in that order, so that most batches are walked in
    // ranges long enough for the located chunks to overlap their reads, while the walks that
    // end a share, and that other workers take when theirs is done, are short.
    // The walks' ranges are kept here, on the calling thread, and each walk is made ready by
    // the worker that takes it: a walk's lists were last written on that worker's core.
    num_walks_ = 0;
    walk_ranges_.clear();
    const auto count = static_cast<int64_t>(workers);
    for (int64_t w = 0; w < count; ++w) {
        const int64_t last = num_batches_ * (w + 1) / count;
        for (int64_t begin = num_batches_ * w / count; begin < last;) {
            const int64_t end = begin + std::max<int64_t>(1, (last - begin) / 2);
            walk_ranges_.push_back(WalkRange{begin, end, static_cast<size_t>(w)});
            ++num_walks_;
            begin = end;
        }
    }
    while (walks_.size() < num_walks_) {
        walks_.push_back(std::make_unique<Walk>());
    }
    // Where each walk leaves the sizes of its parts of every run and piece (walk_batches), in
    // the order that place_runs and place_pieces read them.
    const auto num_runs = static_cast<size_t>(run_base_.back());
    walk_node_offsets_.resize(num_runs * num_walks_);
    walk_edge_offsets_.resize(static_cast<size_t>(num_pieces_) * num_walks_);
    walks_placed_ = false;
    first_failed_piece_.store(std::numeric_limits<int64_t>::max(), std::memory_order_relaxed);
}

template <typename Body>
void ParallelPasses::run_walks(ThreadPool &threads, const Body &body) {
    const size_t workers = threads.size();
    used_threads_ = true;
    claims_->deal(num_walks_, workers, [this](size_t t) { return walk_ranges_[t].worker; });
    threads.run(
        std::min(num_walks_, workers),
        [this, &body](size_t /*claim*/, size_t w) {
            claims_->take_each(w, [&body, w](size_t t) { body(t, w); });
        },
        stop_);
    raise_if_stopped();
}

void ParallelPasses::place_runs(size_t num_types, std::vector<int64_t> &run_starts,
                                std::vector<int64_t> &type_nodes) {
    // Runs in order, each the walks' parts in batch order: the sizes that the walks left in
    // walk_node_offsets_ become the parts' places.
    const size_t num_runs = static_cast<size_t>(run_base_[num_types]);
    run_starts.assign(num_runs + 1, 0);
    type_nodes.assign(num_types, 0);
    for (size_t type = 0; type < num_types; ++type) {
        int64_t local = 0;
        for (int64_t r = 0; r < run_base_[type + 1] - run_base_[type]; ++r) {
            const auto at = static_cast<size_t>(run_base_[type] + r);
            run_starts[at] = local;
            for (size_t t = 0; t < num_walks_; ++t) {
                int64_t &part = walk_node_offsets_[at * num_walks_ + t];
                const int64_t size = part;
                part = local;
                local += size;
            }
        }
        type_nodes[type] = local;
    }
}

std::vector<int64_t> ParallelPasses::place_pieces(CallState &state, size_t key_count) {
    // Pieces in pass order within their key's list, each the walks' parts in batch order; the
    // edge counts of the hop loop, pass by pass. (The sizes in walk_edge_offsets_ become the
    // parts' places, as in place_runs.)
    std::vector<int64_t> key_edges(key_count, 0);
    for (const WalkPass &pass : walk_passes_) {
        int64_t &edges = key_edges[pass.key];
        const int64_t before = edges;
        if (pass.takes) {
            for (int64_t r = pass.in_first; r < pass.in_end; ++r) {
                const auto piece = static_cast<size_t>(pass.piece_first + (r - pass.in_first));
                for (size_t t = 0; t < num_walks_; ++t) {
                    int64_t &part = walk_edge_offsets_[piece * num_walks_ + t];
                    const int64_t size = part;
                    part = edges;
                    edges += size;
                }
            }
        }
        state.num_sampled_edges[pass.key].push_back(edges - before);
    }
    return key_edges;
}

void ParallelPasses::count_hop_nodes(SampleCall &call, const std::vector<int64_t> &run_starts,
                                     const std::vector<int64_t> &type_nodes) {
    // The counts of the hop loop: each registered type's nodes first reached in every hop.
    const SamplerGraph &graph = call.graph();
    CallState &state = call.state();
    const size_t num_types = graph.type_names.size();
    for (uint64_t hop = 0; hop < state.num_hops; ++hop) {
        for (const size_t slot : graph.node_type_slot) {
            const int64_t reached = hop_runs_[hop * num_types + slot];
            const int64_t n = reached < run_base_[slot + 1] - run_base_[slot]
                                  ? run_starts[static_cast<size_t>(run_base_[slot] + reached)]
                                  : type_nodes[slot];
            auto &[begin, end] = state.frontier_ranges[slot];
            state.num_sampled_nodes[slot].push_back(n - end);
            begin = end;
            end = n;
        }
    }
}

void ParallelPasses::lend_own_lists(SampleCall &call, const std::vector<int64_t> &type_nodes,
                                    const std::vector<int64_t> &key_edges) {
    const SamplerGraph &graph = call.graph();
    CallState &state = call.state();
    node_stride_ = sizeof(NodeRef) / sizeof(int64_t);
    for (size_t type = 0; type < type_nodes.size(); ++type) {
        NodeList &nodes = state.local_nodes[type];
        nodes.resize(static_cast<size_t>(type_nodes[type]));
        room_.node_ids.push_back(nodes.empty() ? nullptr : &nodes.front().node);
        room_.node_batches.push_back(nodes.empty() ? nullptr : &nodes.front().batch);
    }
    kept_rows_.resize(graph.key_count);
    kept_cols_.resize(graph.key_count);
    results_lent_ = true;
    for (size_t key = 0; key < graph.key_count; ++key) {
        const auto size = static_cast<size_t>(key_edges[key]);
        state.sampled_rows[key].swap(kept_rows_[key]);
        state.sampled_cols[key].swap(kept_cols_[key]);
        Int64List().swap(kept_rows_[key]);  // the room the call reserved, never touched
        Int64List().swap(kept_cols_[key]);
        state.sampled_rows[key].resize(size);
        state.sampled_cols[key].resize(size);
        room_.rows.push_back(state.sampled_rows[key].data());
        room_.cols.push_back(state.sampled_cols[key].data());
        if (edge_ids_) {
            (*edge_ids_)[key].resize(size);
            room_.edge_ids.push_back((*edge_ids_)[key].data());
        }
    }
}

void ParallelPasses::walk_batches(size_t t, size_t w) {
    Walk &walk = *walks_[t];
    Worker &worker = *workers_[w];
    // Placed by the worker that walked it, whose core has its lists.
    walk_ranges_[t].worker = w;
    walk.batch_begin = walk_ranges_[t].batch_begin;
    walk.batch_end = walk_ranges_[t].batch_end;
    // The seeds lead the entity type's list, which no walk changes.
    const NodeRef *seeds = entity_nodes_;
    int64_t piece = 0;
    const auto fail = [&walk, this](int64_t at) {
        walk.error = std::current_exception();
        walk.error_piece = at;
        int64_t first = first_failed_piece_.load(std::memory_order_relaxed);
        while (at < first &&
               !first_failed_piece_.compare_exchange_weak(first, at, std::memory_order_relaxed)) {
        }
    };
    try {
        // The walk's lists and its batches' tables, emptied here rather than on the calling
        // thread: they were last written on this worker's core, or on another worker's.
        walk.start(maps_.size(), static_cast<size_t>(run_base_[maps_.size()]),
                   static_cast<size_t>(num_pieces_));
        for (TypeMap &map : maps_) {
            std::fill(map.tables.begin() + walk.batch_begin, map.tables.begin() + walk.batch_end,
                      Table{});
        }
        NodeList &seed_nodes = walk.nodes[entity_slot_];  // (sized by start())
        for (int64_t b = walk.batch_begin; b < walk.batch_end; ++b) {
            seed_nodes.push_back(seeds[b]);
        }
        walk.run_ends[static_cast<size_t>(run_base_[entity_slot_])] =
            walk.batch_end - walk.batch_begin;
        for (const WalkPass &pass : walk_passes_) {
            if (!pass.takes) {
                continue;
            }
            piece = pass.piece_first;
            if (piece > first_failed_piece_.load(std::memory_order_relaxed)) {
                return;  // another walk's error comes first
            }
            Table *tables = maps_[pass.source].tables.data();
            const NodeRef *source_seeds = pass.source == entity_slot_ ? seeds : nullptr;
            const size_t in_base = static_cast<size_t>(run_base_[pass.destination]);
            const size_t out_base = static_cast<size_t>(run_base_[pass.source] + pass.out_first);
            for (int64_t r = pass.in_first; r < pass.in_end; ++r, ++piece) {
                const auto at = in_base + static_cast<size_t>(r);
                const int64_t a = r > 0 ? walk.run_ends[at - 1] : 0;
                const int64_t b = walk.run_ends[at];
                prefetch_colptr(pass.edge, walk.nodes[pass.destination].data(), a,
                                std::min(b, a + kChunk));
                for (int64_t c = a; c < b;) {
                    if (stopping(w)) {
                        return;  // the results of a stopped call are never read
                    }
                    // Fetched for every chunk: the records may grow the list, when the edge type
                    // leads from a node type to itself.
                    const NodeRef *frontier = walk.nodes[pass.destination].data();
                    int64_t n = 0;
                    try {
                        n = locate_chunk(pass.edge, pass.cut, frontier, c, std::min(b, c + kChunk),
                                         b, worker.plan, worker.searches,
                                         [](PlannedNode &, int64_t, int64_t) { return true; });
                    } catch (...) {
                        fail(piece);
                        return;
                    }
                    // The cuts and their checks, in frontier order, then the records: a
                    // refused node fails the call, which records nothing.
                    int64_t taken = 0;
                    for (int64_t g = 0; g < n; ++g) {
                        PlannedNode &item = worker.plan[g];
                        try {
                            finish(pass.edge, pass.cut, /*uniform=*/false, item);
                        } catch (...) {
                            fail(piece);
                            return;
                        }
                        taken += item.last - item.first;
                    }
                    record_walk(pass, walk, worker.arena, tables, source_seeds,
                                edge_ids_ != nullptr, worker.plan, n, taken);
                    c += n;
                }
                walk.run_ends[out_base + static_cast<size_t>(r - pass.in_first)] =
                    static_cast<int64_t>(walk.nodes[pass.source].size());
                walk.piece_ends[static_cast<size_t>(piece)] =
                    static_cast<int64_t>(walk.rows.size());
            }
        }
        // Room for the local index of every node, made here, where running out of memory
        // fails the call like a refused node; placing the walk only writes.
        for (size_t type = 0; type < walk.nodes.size(); ++type) {
            walk.remap[type].resize(walk.nodes[type].size());
        }
        // The sizes of the walk's parts of every run and piece, side by side with the other
        // walks' where the calling thread reads them all at once, instead of from every walk's
        // lists, on every worker's core in turn.
        const size_t stride = num_walks_;
        for (size_t type = 0; type + 1 < run_base_.size(); ++type) {
            int64_t before = 0;
            for (auto at = static_cast<size_t>(run_base_[type]);
                 at < static_cast<size_t>(run_base_[type + 1]); ++at) {
                walk_node_offsets_[at * stride + t] = walk.run_ends[at] - before;
                before = walk.run_ends[at];
            }
        }
        int64_t before = 0;
        for (size_t p = 0; p < static_cast<size_t>(num_pieces_); ++p) {
            walk_edge_offsets_[p * stride + t] = walk.piece_ends[p] - before;
            before = walk.piece_ends[p];
        }
    } catch (...) {
        // Out of memory, say: not a refused node, but as good as one in the piece it stopped.
        fail(piece);
    }
}

void ParallelPasses::place_walk(size_t t) {
    Walk &walk = *walks_[t];
    const size_t num_types = walk.nodes.size();
    const size_t stride = node_stride_;
    for (size_t type = 0; type < num_types; ++type) {
        const NodeList &nodes = walk.nodes[type];
        Int64List &remap = walk.remap[type];  // sized by walk_batches
        int64_t *ids_out = room_.node_ids[type];
        int64_t *batches_out = room_.node_batches[type];
        int64_t begin = 0;
        for (int64_t at = run_base_[type]; at < run_base_[type + 1]; ++at) {
            const int64_t end = walk.run_ends[static_cast<size_t>(at)];
            int64_t local = walk_node_offsets_[static_cast<size_t>(at) * num_walks_ + t];
            for (int64_t i = begin; i < end; ++i, ++local) {
                const NodeRef &node = nodes[static_cast<size_t>(i)];
                remap[static_cast<size_t>(i)] = local;
                ids_out[static_cast<size_t>(local) * stride] = node.node;
                batches_out[static_cast<size_t>(local) * stride] = node.batch;
            }
            begin = end;
        }
    }
    for (const WalkPass &pass : walk_passes_) {
        if (!pass.takes) {
            continue;
        }
        int64_t *rows_out = room_.rows[pass.key];
        int64_t *cols_out = room_.cols[pass.key];
        int64_t *ids_out =
            edge_ids_ && !room_.edge_ids.empty() ? room_.edge_ids[pass.key] : nullptr;
        const int64_t *sources = walk.remap[pass.source].data();
        const int64_t *destinations = walk.remap[pass.destination].data();
        for (int64_t r = pass.in_first; r < pass.in_end; ++r) {
            const auto piece = static_cast<size_t>(pass.piece_first + (r - pass.in_first));
            const int64_t begin = piece > 0 ? walk.piece_ends[piece - 1] : 0;
            const int64_t end = walk.piece_ends[piece];
            int64_t out = walk_edge_offsets_[piece * num_walks_ + t];
            for (int64_t i = begin; i < end; ++i, ++out) {
                rows_out[out] = sources[walk.rows[static_cast<size_t>(i)]];
                cols_out[out] = destinations[walk.cols[static_cast<size_t>(i)]];
                if (ids_out) {
                    ids_out[out] = walk.ids[static_cast<size_t>(i)];
                }
            }
        }
    }
    walk.end();
}

void ParallelPasses::take_back_results(SampleCall &call) {
    CallState &state = call.state();
    if (!results_lent_) {
        return;
    }
    results_lent_ = false;
    took_back_ = true;
    for (size_t key = 0; key < kept_rows_.size() && key < state.sampled_rows.size(); ++key) {
        kept_rows_[key].swap(state.sampled_rows[key]);
        kept_cols_[key].swap(state.sampled_cols[key]);
        trim_kept(kept_rows_[key], kept_rows_[key].size());
        trim_kept(kept_cols_[key], kept_cols_[key].size());
    }
}

}  // namespace velmora
