// One pass of the pass-by-pass threaded loop: its plan, its three steps (locate, draw and
// record, merge), and the failures of a pass, each with the generator where the single-threaded
// loop would leave it.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <random>
#include <vector>

#include "call/call_state.hpp"
#include "call/call_stop.hpp"
#include "call/errors.hpp"
#include "call/frontier_chunk.hpp"
#include "call/read_once.hpp"
#include "call/sample_call.hpp"
#include "call/sample_request.hpp"
#include "threads/parallel_passes.hpp"
#include "threads/parallel_state.hpp"
#include "threads/thread_pool.hpp"

namespace velmora {

using namespace parallel;  // the steps both threaded loops share

namespace {
// Locate, draw and record, merge: a pass's steps, in units of its first, for the estimate of
// a pass's length from its first task's locate.
constexpr size_t kStepsPerPass = 3;
}  // namespace

void ParallelPasses::expand(SampleCall &call, size_t edge, const HopParameters &parameters) {
    Pass pass;
    if (!plan_pass(call, edge, parameters, pass)) {
        return;
    }
    const SamplerGraph::EdgeSlots slots = call.graph().edge_slots[edge];
    const auto [begin, end] = call.state().frontier_ranges[slots.destination];
    find_runs(pass, slots.destination, begin, end);
    split_tasks(pass, end - begin);

    // 1. Locate every neighbourhood (and record it, when nothing is drawn).
    locate_pass(call, pass);
    // 2. The generator's stream in frontier order, and each piece's place in it; then the
    // draws and records.
    if (pass.draws) {
        draw_pass(call, pass);
    }
    // 3. The pieces back in frontier order, renumbered.
    merge_pass(call, pass, slots.key, slots.source);
}

bool ParallelPasses::plan_pass(SampleCall &call, size_t edge, const HopParameters &parameters,
                               Pass &pass) {
    const SamplerGraph &graph = call.graph();
    CallState &state = call.state();
    const SamplerGraph::EdgeSlots slots = graph.edge_slots[edge];
    const auto [begin, end] = state.frontier_ranges[slots.destination];
    if (begin == end) {
        return false;
    }
    const PassShape shape = call.pass_shape(edge, parameters);
    if (shape.takes_nothing) {
        return false;
    }
    pass.edge = shape.edge;
    pass.cut = shape.cut;
    pass.uniform = pass.cut.mode == CutMode::kLatest && strategy_ == TemporalStrategy::kUniform;
    pass.draws = pass.cut.mode == CutMode::kNone || pass.uniform;
    pass.record_ids = edge_ids_ != nullptr;
    pass.frontier = state.local_nodes[slots.destination].data();
    pass.map = &maps_[slots.source];
    // (The entity type's list gets new nodes only after the pass's tasks have run.)
    pass.seeds = slots.source == entity_slot_ ? state.local_nodes[entity_slot_].data() : nullptr;
    pass.provisional_begin = pass.map->provisional;
    pass.provisional_next.store(pass.map->provisional, std::memory_order_relaxed);
    pass.stream = nullptr;
    if (!pass.map->ready) {
        pass.map->tables.assign(static_cast<size_t>(num_batches_), Table{});
        pass.map->ready = true;
    }
    return true;
}

void ParallelPasses::find_runs(Pass &pass, size_t destination, int64_t begin, int64_t end) {
    // The frontier's runs, each sorted by batch: those of the type's run starts that fall in
    // [begin, end), and the one that begins before it. The starts are in increasing order,
    // and the frontier moves on through them hop by hop, so that a pass reads the runs of its
    // own frontier only, not every start that the call has made so far (which would cost the
    // square of the number of hops).
    const std::vector<int64_t> &starts = run_starts_[destination];
    auto start = std::upper_bound(starts.begin(), starts.end(), begin);
    if (start != starts.begin()) {
        --start;
    }
    for (; start != starts.end() && *start < end; ++start) {
        ++run_starts_read_;
        const int64_t a = std::max(*start, begin);
        const int64_t b = std::min(start + 1 != starts.end() ? *(start + 1) : end, end);
        if (a < b) {
            pass.runs.emplace_back(a, b);
        }
    }
}

void ParallelPasses::split_tasks(Pass &pass, int64_t size) {
    // Tasks by batch ranges, cut where the longest run has equal shares of its nodes.
    const size_t most = std::min<size_t>(threads_in_use() * kTasksPerThread,
                                         static_cast<size_t>(size / kNodesPerTask) + 1);
    std::vector<int64_t> bounds{0};
    if (num_threads_ > 1 && most > 1) {
        auto longest = pass.runs.front();
        for (const auto &run : pass.runs) {
            if (run.second - run.first > longest.second - longest.first) {
                longest = run;
            }
        }
        const int64_t length = longest.second - longest.first;
        for (size_t k = 1; k < most; ++k) {
            const int64_t at =
                longest.first + length * static_cast<int64_t>(k) / static_cast<int64_t>(most);
            const int64_t batch = pass.frontier[at].batch;
            if (batch > bounds.back()) {
                bounds.push_back(batch);
            }
        }
    }
    bounds.push_back(num_batches_);
    pass.num_tasks = bounds.size() - 1;
    while (tasks_.size() < pass.num_tasks) {
        tasks_.push_back(std::make_unique<Task>());
    }
    for (size_t t = 0; t < pass.num_tasks; ++t) {
        tasks_[t]->batch_begin = bounds[t];
        tasks_[t]->batch_end = bounds[t + 1];
    }
}

void ParallelPasses::locate_pass(SampleCall &call, Pass &pass) {
    // The first task runs on the calling thread, timed. Its batches are an equal share of the
    // longest run, so that the pass as a whole takes about as many times as long as it has
    // tasks; a pass locates, draws and records, and merges, each step about as long as the
    // first. A short pass runs its other tasks and steps there too, in the same order of
    // tasks and claims: the results are the same on one thread as on many.
    size_t done = 0;
    if (pass.num_tasks > 1 && num_threads_ > 1 && !threads_forced()) {
        const auto start = std::chrono::steady_clock::now();
        locate_task(*this, pass, 0, 0);
        done = 1;
        const auto whole = (std::chrono::steady_clock::now() - start) *
                           static_cast<int64_t>(pass.num_tasks * kStepsPerPass);
        pass.on_caller = whole < kThreadsPayFrom;
    }
    run(pass.num_tasks, &ParallelPasses::locate_task, pass, 0, done);
    raise_if_stopped();
    const size_t num_tasks = pass.num_tasks;
    Task *failed = first_failed(num_tasks);
    if (!failed) {
        return;
    }
    if (pass.uniform) {
        // A node before the refused one may have a drawn neighbour without a time: its
        // error comes first in frontier order.
        draw_before(call.generator(), pass, failed->error_at);
    } else if (pass.draws) {
        // The single-threaded loop has drawn for the nodes before the refused one only.
        uint64_t drawn = 0;
        for (size_t t = 0; t < num_tasks; ++t) {
            for (const DrawItem &item : tasks_[t]->items) {
                if (item.local < failed->error_at) {
                    drawn += static_cast<uint64_t>(item.num_positions);
                }
            }
        }
        call.generator().discard(drawn);
    }
    std::rethrow_exception(failed->error);
}

void ParallelPasses::draw_pass(SampleCall &call, Pass &pass) {
    const size_t num_runs = pass.runs.size();
    const size_t num_tasks = pass.num_tasks;
    pass.draw_offsets.resize(num_runs * num_tasks);
    int64_t total = 0;
    for (size_t r = 0; r < num_runs; ++r) {
        for (size_t t = 0; t < num_tasks; ++t) {
            const std::vector<Piece> &pieces = tasks_[t]->pieces;
            const int64_t before = r > 0 ? pieces[r - 1].draws : 0;
            pass.draw_offsets[r * num_tasks + t] = total;
            total += pieces[r].draws - before;
        }
    }
    stream_.resize(static_cast<size_t>(total));
    most_stream_ = std::max(most_stream_, stream_.size());
    pass.stream = stream_.data();
    pass.generator = &call.generator();
    pass.stream_size = total;
    // The stream is produced whole, while a drawn neighbour may be refused: the generator
    // goes back to where the draws of the nodes before that one leave it.
    std::optional<std::mt19937> before;
    if (pass.uniform) {
        before = call.generator();
    }
    run(num_tasks + 1, &ParallelPasses::draw_task, pass, /*fixed=*/1);
    raise_if_stopped();
    if (pass.uniform) {
        if (Task *failed = first_failed(num_tasks)) {
            call.generator() = *before;
            call.generator().discard(static_cast<uint64_t>(failed->error_draws));
            std::rethrow_exception(failed->error);
        }
    }
}

void ParallelPasses::merge_pass(SampleCall &call, Pass &pass, size_t key, size_t source) {
    CallState &state = call.state();
    const size_t num_runs = pass.runs.size();
    const size_t num_tasks = pass.num_tasks;
    pass.map->provisional = pass.provisional_next.load(std::memory_order_relaxed);
    pass.map->resolved.resize(static_cast<size_t>(pass.map->provisional));
    pass.edge_offsets.resize(num_runs * num_tasks);
    pass.node_offsets.resize(num_runs * num_tasks);
    int64_t total_edges = 0;
    int64_t total_nodes = 0;
    for (size_t r = 0; r < num_runs; ++r) {
        for (size_t t = 0; t < num_tasks; ++t) {
            const std::vector<Piece> &pieces = tasks_[t]->pieces;
            pass.edge_offsets[r * num_tasks + t] = total_edges;
            pass.node_offsets[r * num_tasks + t] = total_nodes;
            total_edges +=
                static_cast<int64_t>(pieces[r].edges - (r > 0 ? pieces[r - 1].edges : 0));
            total_nodes +=
                static_cast<int64_t>(pieces[r].nodes - (r > 0 ? pieces[r - 1].nodes : 0));
        }
    }
    pass.rows = &state.sampled_rows[key];
    pass.cols = &state.sampled_cols[key];
    pass.ids = edge_ids_ ? &(*edge_ids_)[key] : nullptr;
    pass.source_nodes = &state.local_nodes[source];
    pass.edges_base = static_cast<int64_t>(pass.rows->size());
    pass.nodes_base = static_cast<int64_t>(pass.source_nodes->size());
    pass.rows->resize(static_cast<size_t>(pass.edges_base + total_edges));
    pass.cols->resize(static_cast<size_t>(pass.edges_base + total_edges));
    if (pass.ids) {
        // As much room as the rows, which the call reserved from the last call's size: grown
        // from empty, the ids would be copied over and over as the passes add to them.
        if (pass.ids->capacity() < pass.rows->capacity()) {
            pass.ids->reserve(pass.rows->capacity());
        }
        pass.ids->resize(static_cast<size_t>(pass.edges_base + total_edges));
    }
    pass.source_nodes->resize(static_cast<size_t>(pass.nodes_base + total_nodes));
    run(num_tasks, &ParallelPasses::merge_task, pass);
    raise_if_stopped();
    std::vector<int64_t> &source_runs = run_starts_[source];
    for (size_t r = 0; r < num_runs; ++r) {
        const int64_t first = pass.node_offsets[r * num_tasks];
        const int64_t next =
            r + 1 < num_runs ? pass.node_offsets[(r + 1) * num_tasks] : total_nodes;
        if (next > first) {
            source_runs.push_back(pass.nodes_base + first);
        }
    }
    state.num_sampled_edges[key].back() += total_edges;
}

ParallelPasses::Task *ParallelPasses::first_failed(size_t num_tasks) const {
    Task *failed = nullptr;
    for (size_t t = 0; t < num_tasks; ++t) {
        if (tasks_[t]->error && (!failed || tasks_[t]->error_at < failed->error_at)) {
            failed = tasks_[t].get();
        }
    }
    return failed;
}

void ParallelPasses::draw_before(std::mt19937 &generator, const Pass &pass, int64_t limit) {
    std::vector<const DrawItem *> drawn;
    for (size_t t = 0; t < pass.num_tasks; ++t) {
        for (const DrawItem &item : tasks_[t]->items) {
            if (item.local < limit && item.num_positions > 0) {
                drawn.push_back(&item);
            }
        }
    }
    std::sort(drawn.begin(), drawn.end(),
              [](const DrawItem *a, const DrawItem *b) { return a->local < b->local; });
    const std::mt19937 before = generator;
    Worker &worker = *workers_[0];
    uint64_t used = 0;
    for (const DrawItem *item : drawn) {
        const int64_t k = item->num_positions;
        worker.positions.resize(static_cast<size_t>(k));
        floyd_draw([&generator] { return static_cast<uint32_t>(generator()); }, item->first,
                   item->last - item->first, k, worker.positions.data(), worker.marks);
        try {
            check_drawn(pass.edge, worker.positions.data(), k);
        } catch (...) {
            generator = before;
            generator.discard(used);
            throw;
        }
        used += static_cast<uint64_t>(k);
    }
}

}  // namespace velmora
