// The tasks of a pass of the pass-by-pass threaded loop: each takes a range of batches of the
// pass's frontier, locates it, draws and records it, and puts its pieces in their places.

#include <algorithm>
#include <atomic>
#include <exception>
#include <vector>

#include "call/call_state.hpp"
#include "call/call_stop.hpp"
#include "call/errors.hpp"
#include "call/frontier_chunk.hpp"
#include "call/read_once.hpp"
#include "call/record.hpp"
#include "call/sample_call.hpp"
#include "call/sample_request.hpp"
#include "threads/parallel_passes.hpp"
#include "threads/parallel_state.hpp"
#include "threads/thread_pool.hpp"

namespace velmora {

using namespace parallel;  // the steps both threaded loops share

namespace {

// Records the edges of the items [0, n): their neighbours' local indices (new ones numbered by
// the task), the items' own, and the row positions when asked. `positions` holds the drawn
// positions of the items that draw, one after the other in item order.
template <typename Item>
void record(const ParallelPasses::Pass &pass, ParallelPasses::Task &task,
            ParallelPasses::Worker &worker, const Item *items, size_t n, const int64_t *positions) {
    const auto taken = [](const Item &item) {
        return item.num_positions > 0 ? item.num_positions : item.last - item.first;
    };
    int64_t count = 0;
    for (size_t g = 0; g < n; ++g) {
        count += taken(items[g]);
    }
    if (count == 0) {
        return;
    }
    // Room for every edge, and for as many new nodes, made once: the lists are written through
    // pointers, and the node list is cut back to the new nodes at the end.
    const auto edges = static_cast<size_t>(count);
    const size_t edges_before = task.rows.size();
    size_t num_nodes = task.nodes.size();
    task.rows.resize(edges_before + edges);
    task.cols.resize(edges_before + edges);
    if (pass.record_ids) {
        task.ids.resize(edges_before + edges);
    }
    task.nodes.resize(num_nodes + edges);
    EdgeOut out{task.rows.data() + edges_before, task.cols.data() + edges_before,
                pass.record_ids ? task.ids.data() + edges_before : nullptr};
    NodeRef *nodes = task.nodes.data();
    const int64_t *resolved = pass.map->resolved.data();
    const NodeRef *seeds = pass.seeds;
    const HashKey &key = table_key();
    for (size_t g = 0; g < n; ++g) {
        const Item &item = items[g];
        const int64_t item_count = taken(item);
        if (item_count == 0) {
            continue;
        }
        const int64_t batch = batch_of(item);
        Table &table = pass.map->tables[static_cast<size_t>(batch)];
        table.reserve(static_cast<uint64_t>(item_count), key, worker.arena);
        const int64_t seed = seeds ? seeds[batch].node : 0;
        // A task numbers its new nodes provisionally, from blocks of numbers that it takes from
        // the pass as it needs them (kTemporary marks them); the merge puts them in place.
        const auto number = [&](int64_t w) {
            if (seeds && w == seed) {
                return batch;
            }
            if (task.next_provisional == task.end_provisional) {
                task.next_provisional =
                    pass.provisional_next.fetch_add(kProvisionalBlock, std::memory_order_relaxed);
                task.end_provisional = task.next_provisional + kProvisionalBlock;
                task.blocks.push_back(task.next_provisional);
            }
            const Found found = table.insert_reserved(w, kTemporary | task.next_provisional, key);
            int64_t local = found.slot->local;
            if (found.inserted) {
                nodes[num_nodes++] = NodeRef{batch, w};
                ++task.next_provisional;
            } else if ((local & kTemporary) != 0 &&
                       (local & ~kTemporary) < pass.provisional_begin) {
                // Reached first in an earlier pass: its local index is known by now.
                local = resolved[static_cast<size_t>(local & ~kTemporary)];
                found.slot->local = local;
            }
            return local;
        };
        if (item.num_positions > 0) {
            record_node(number, pass.edge.row, Chosen{positions, item.num_positions}, item.local,
                        out);
            positions += item.num_positions;
        } else {
            record_node(number, pass.edge.row, Stretch{item.first, item.last}, item.local, out);
        }
    }
    task.nodes.resize(num_nodes);
}

}  // namespace

void ParallelPasses::locate_task(ParallelPasses &self, Pass &pass, size_t t, size_t w) {
    Task &task = *self.tasks_[t];
    Worker &worker = *self.workers_[w];
    task.clear();
    const NodeRef *frontier = pass.frontier;
    PlannedNode *plan = worker.plan;
    int64_t draws = 0;
    try {
        for (const auto &[run_first, run_last] : pass.runs) {
            const auto by_batch = [](int64_t bound) {
                return [bound](const NodeRef &node) { return node.batch < bound; };
            };
            const int64_t a = std::partition_point(frontier + run_first, frontier + run_last,
                                                   by_batch(task.batch_begin)) -
                              frontier;
            const int64_t b =
                std::partition_point(frontier + a, frontier + run_last, by_batch(task.batch_end)) -
                frontier;
            prefetch_colptr(pass.edge, frontier, a, std::min(b, a + kChunk));
            for (int64_t c = a; c < b;) {
                if (self.stopping(w)) {
                    return;  // the results of a stopped call are never read
                }
                // Located up to the first refused node, which raises its error as the first of
                // the next chunk; the draws wait for the stream, produced once all are located.
                int64_t n = 0;
                try {
                    n = locate_chunk(pass.edge, pass.cut, frontier, c, std::min(b, c + kChunk), b,
                                     plan, worker.searches,
                                     [](PlannedNode &, int64_t, int64_t) { return true; });
                } catch (...) {
                    task.error = std::current_exception();
                    task.error_at = c;
                    return;
                }
                // The cuts and their checks, in frontier order, then the records (or the items
                // kept for the draws): a refused node fails the call, which records nothing.
                for (int64_t g = 0; g < n; ++g) {
                    PlannedNode &item = plan[g];
                    try {
                        finish(pass.edge, pass.cut, pass.uniform, item);
                    } catch (...) {
                        task.error = std::current_exception();
                        task.error_at = item.local;
                        return;
                    }
                    if (pass.draws) {
                        task.items.push_back(DrawItem{item.frontier.batch, item.local, item.first,
                                                      item.last, item.num_positions});
                        draws += item.num_positions;
                    }
                }
                if (!pass.draws) {
                    record(pass, task, worker, plan, static_cast<size_t>(n), nullptr);
                }
                c += n;
            }
            task.pieces.push_back(
                Piece{task.items.size(), task.rows.size(), task.nodes.size(), draws});
        }
    } catch (...) {
        // Out of memory, say: not a refused node, so before any of them.
        task.error = std::current_exception();
        task.error_at = -1;
    }
}

void ParallelPasses::draw_task(ParallelPasses &self, Pass &pass, size_t t, size_t w) {
    if (t > 0) {
        record_task(self, pass, t - 1, w);
        return;
    }
    // Task 0, claimed before any other, produces the stream in order; the draws wait for
    // their slice (a producer that never waits cannot be waited for in a circle).
    uint32_t *out = pass.stream;
    constexpr int64_t kStreamBlock = 1024;
    for (int64_t first = 0; first < pass.stream_size; first += kStreamBlock) {
        const int64_t last = std::min(pass.stream_size, first + kStreamBlock);
        for (int64_t i = first; i < last; ++i) {
            out[i] = static_cast<uint32_t>((*pass.generator)());
        }
        pass.produced.store(last, std::memory_order_release);
    }
}

void ParallelPasses::record_task(ParallelPasses &self, Pass &pass, size_t t, size_t w) {
    Task &task = *self.tasks_[t];
    Worker &worker = *self.workers_[w];
    std::vector<int64_t> &positions = worker.positions;
    const int64_t *row = pass.edge.row;
    size_t item = 0;
    for (size_t r = 0; r < task.pieces.size(); ++r) {
        const uint32_t *ys = pass.stream + pass.draw_offsets[r * pass.num_tasks + t];
        const size_t items_end = task.pieces[r].items;
        while (item < items_end) {
            if (self.stopping(w)) {
                return;
            }
            // A chunk of items has its positions drawn (and their neighbours prefetched) before
            // any of them is recorded, as in the single-threaded loop: the reads of the drawn
            // neighbours overlap instead of following one another.
            positions.clear();
            size_t chunk_end = item;
            while (chunk_end < items_end && chunk_end - item < static_cast<size_t>(kChunk) &&
                   positions.size() < kMaxPlannedPositions) {
                const DrawItem &planned = task.items[chunk_end++];
                const int64_t k = planned.num_positions;
                if (k == 0) {
                    __builtin_prefetch(row + planned.first);
                    continue;
                }
                const int64_t needed = (ys - pass.stream) + k;
                while (pass.produced.load(std::memory_order_acquire) < needed) {
#if defined(__x86_64__) || defined(__i386__)
                    __builtin_ia32_pause();
#endif
                }
                const size_t at = positions.size();
                positions.resize(at + static_cast<size_t>(k));
                int64_t *chosen = positions.data() + at;
                floyd_draw([&ys] { return *ys++; }, planned.first, planned.last - planned.first, k,
                           chosen, worker.marks);
                for (int64_t q = 0; q < k; ++q) {
                    __builtin_prefetch(row + chosen[q]);
                }
            }
            worker.most_positions = std::max(worker.most_positions, positions.size());
            // The drawn neighbours' checks, in frontier order, then the chunk's records.
            const size_t chunk_begin = item;
            size_t drawn_at = 0;  // the item's drawn positions in `positions`
            for (; item < chunk_end; ++item) {
                const DrawItem &planned = task.items[item];
                if (pass.uniform && planned.num_positions > 0) {
                    const int64_t *chosen = positions.data() + drawn_at;
                    drawn_at += static_cast<size_t>(planned.num_positions);
                    try {
                        check_drawn(pass.edge, chosen, planned.num_positions);
                    } catch (...) {
                        // The task's first refused node; its items before it drew from the
                        // run's slice of the stream.
                        task.error = std::current_exception();
                        task.error_at = planned.local;
                        int64_t drawn = pass.draw_offsets[r * pass.num_tasks + t];
                        for (size_t i = r > 0 ? task.pieces[r - 1].items : 0; i < item; ++i) {
                            drawn += task.items[i].num_positions;
                        }
                        task.error_draws = drawn;
                        return;
                    }
                }
            }
            record(pass, task, worker, task.items.data() + chunk_begin, chunk_end - chunk_begin,
                   positions.data());
        }
        task.pieces[r].edges = task.rows.size();
        task.pieces[r].nodes = task.nodes.size();
    }
}

void ParallelPasses::merge_task(ParallelPasses &self, Pass &pass, size_t t, size_t /*w*/) {
    Task &task = *self.tasks_[t];
    NodeRef *nodes_out = pass.source_nodes->data();
    int64_t *rows_out = pass.rows->data();
    int64_t *cols_out = pass.cols->data();
    int64_t *ids_out = pass.ids ? pass.ids->data() : nullptr;
    // The task's new nodes in their places, and their provisional numbers resolved: the task's
    // edges, below, and later passes read them there.
    int64_t *resolved = pass.map->resolved.data();
    size_t node = 0;
    size_t edge = 0;
    for (size_t r = 0; r < task.pieces.size(); ++r) {
        const size_t at = r * pass.num_tasks + t;
        auto local = pass.nodes_base + pass.node_offsets[at];
        for (; node < task.pieces[r].nodes; ++node, ++local) {
            resolved[task.blocks[node / kBlock] + static_cast<int64_t>(node % kBlock)] = local;
            nodes_out[local] = task.nodes[node];
        }
    }
    for (size_t r = 0; r < task.pieces.size(); ++r) {
        const size_t at = r * pass.num_tasks + t;
        auto out = static_cast<size_t>(pass.edges_base + pass.edge_offsets[at]);
        for (; edge < task.pieces[r].edges; ++edge, ++out) {
            const int64_t local = task.rows[edge];
            rows_out[out] = (local & kTemporary) != 0 ? resolved[local & ~kTemporary] : local;
            cols_out[out] = task.cols[edge];
            if (ids_out) {
                ids_out[out] = task.ids[edge];
            }
        }
    }
}

}  // namespace velmora
