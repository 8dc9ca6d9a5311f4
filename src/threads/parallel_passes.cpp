// The frontier loop spread over threads; see parallel_passes.hpp for why its results are those
// of the single-threaded loop.

#include "threads/parallel_passes.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <sched.h>
#include <unistd.h>

#include "call/call_state.hpp"
#include "call/call_stop.hpp"
#include "call/errors.hpp"
#include "call/frontier_chunk.hpp"
#include "call/read_once.hpp"
#include "call/sample_call.hpp"
#include "call/sample_request.hpp"
#include "threads/parallel_state.hpp"
#include "threads/thread_pool.hpp"

namespace velmora {

namespace {

// A node first reached in a pass gets a provisional number, with this bit set, until the pass
// has put every task's new nodes in order; real local indices stay far below it. Provisional
// numbers count up through the call per node type, and each type's `resolved` list gives the
// local index of every number once its pass has ended. A table entry keeps its provisional
// number until a later pass meets it again and looks it up there, so that the end of a pass
// never has to go back to the tables of the nodes it reached.
constexpr int64_t kTemporary = int64_t{1} << 62;

// Tasks take provisional numbers from their pass in blocks of this many, so that they rarely
// meet on the pass's counter; the numbers a task leaves unused are a gap in `resolved`.
constexpr int64_t kProvisionalBlock = 64;
constexpr auto kBlock = static_cast<size_t>(kProvisionalBlock);

// A frontier smaller than this is not worth waking threads for.
constexpr int64_t kNodesPerTask = 16;

constexpr size_t kTasksPerThread = 4;

}  // namespace

// A located node kept for the draws of its pass: what the draws and the record read of it. A
// pass keeps one per frontier node until its draws, 40 bytes each where a PlannedNode takes 56.
struct DrawItem {
    int64_t batch;
    int64_t local;  // in the destination type
    int64_t first;  // the stretch [first, last) of row positions to draw from or take
    int64_t last;
    int64_t num_positions;  // the draws; 0: the whole stretch is taken
};

inline int64_t batch_of(const PlannedNode &item) { return item.frontier.batch; }
inline int64_t batch_of(const DrawItem &item) { return item.batch; }

// Where one run's part of a task ends, in the task's lists.
struct Piece {
    size_t items;
    size_t edges;
    size_t nodes;
    int64_t draws;  // cumulative
};

struct alignas(kCacheLine) ParallelPasses::Task {
    int64_t batch_begin = 0;
    int64_t batch_end = 0;
    std::vector<DrawItem> items;  // located nodes, when the pass draws
    std::vector<Piece> pieces;    // one per run
    Int64List rows;
    Int64List cols;
    Int64List ids;
    NodeList nodes;  // new nodes, in the order reached
    // The blocks of provisional numbers the task took in this pass, in order. Its new nodes
    // use them up one number each, in the order reached, so that its k-th new node has number
    // blocks[k / kProvisionalBlock] + k % kProvisionalBlock: a list of 8 bytes per 64 new nodes
    // instead of 8 per node.
    Int64List blocks;
    int64_t next_provisional = 0;  // the task's current block of numbers: [next, end)
    int64_t end_provisional = 0;
    std::exception_ptr error;  // the first refused node's error, at frontier position
    int64_t error_at = std::numeric_limits<int64_t>::max();
    int64_t error_draws = 0;  // a refused draw: the pass's stream numbers before its node

    // The largest sizes of the lists in this call, for what end() keeps.
    size_t most_items = 0;
    size_t most_edges = 0;
    size_t most_nodes = 0;

    void clear() {
        note_sizes();
        items.clear();
        pieces.clear();
        rows.clear();
        cols.clear();
        ids.clear();
        nodes.clear();
        blocks.clear();
        next_provisional = end_provisional = 0;  // a block of an earlier pass is not this one's
        error = nullptr;
        error_at = std::numeric_limits<int64_t>::max();
    }

    // At the end of a call: the room of its largest pass stays for the next call, unless that
    // is less than a quarter of what the lists hold (a large call followed by small ones).
    void end() {
        note_sizes();
        trim_kept(items, most_items);
        trim_kept(pieces, pieces.size());
        trim_kept(rows, most_edges);
        trim_kept(cols, most_edges);
        trim_kept(ids, most_edges);
        trim_kept(nodes, most_nodes);
        trim_kept(blocks, most_nodes / kBlock + 1);
        most_items = most_edges = most_nodes = 0;
        error = nullptr;
    }

    size_t bytes() const {
        return items.capacity() * sizeof(DrawItem) + pieces.capacity() * sizeof(Piece) +
               (rows.capacity() + cols.capacity() + ids.capacity() + blocks.capacity()) *
                   sizeof(int64_t) +
               nodes.capacity() * sizeof(NodeRef);
    }

private:
    void note_sizes() {
        most_items = std::max(most_items, items.size());
        most_edges = std::max({most_edges, rows.size(), ids.size()});
        most_nodes = std::max(most_nodes, nodes.size());
    }
};

struct ParallelPasses::Pass {
    EdgeArrays edge;
    Cut cut;
    bool uniform;  // count-based with times, drawn instead of the latest
    bool draws;    // the generator is read: locate all, then draw and record
    bool record_ids;
    const NodeRef *frontier;
    // The seeds, when the source type is the entity type: batch b's seed, local index b, is
    // the b-th node of its list. Null for other types.
    const NodeRef *seeds;
    // Provisional numbers: those below `provisional_begin` belong to earlier passes, whose
    // local indices are in the source type's `resolved`; this pass gives out the next ones.
    int64_t provisional_begin;
    mutable std::atomic<int64_t> provisional_next{0};  // taken from by the tasks as they record
    std::vector<std::pair<int64_t, int64_t>> runs;
    size_t num_tasks;
    TypeMap *map;
    uint32_t *stream;
    // The stream is produced while the draws read it: `produced` numbers of it are written.
    std::mt19937 *generator;
    int64_t stream_size;
    std::atomic<int64_t> produced{0};
    // Per (run, task), run-major: where each piece goes.
    std::vector<int64_t> edge_offsets;
    std::vector<int64_t> node_offsets;
    std::vector<int64_t> draw_offsets;
    int64_t edges_base;
    int64_t nodes_base;
    Int64List *rows;
    Int64List *cols;
    Int64List *ids;
    NodeList *source_nodes;
};

using namespace parallel;  // the steps both threaded loops share

namespace {

// Every drawn neighbour of a uniform draw must have a time; the error names the first
// position of the stretch that lacks one, as the check of a stretch taken whole does.
void check_drawn(const EdgeArrays &edge, const int64_t *chosen, int64_t k) {
    int64_t bad = -1;
    int64_t bad_id = 0;  // as read: the caller may write row meanwhile
    for (int64_t q = 0; q < k; ++q) {
        const int64_t w = read_once(edge.row + chosen[q]);
        if (static_cast<uint64_t>(w) >= static_cast<uint64_t>(edge.num_times) &&
            (bad < 0 || chosen[q] < bad)) {
            bad = chosen[q];
            bad_id = w;
        }
    }
    if (bad >= 0) {
        throw_row_outside_node_time(*edge.key, *edge.source_name, bad, bad_id, edge.num_times);
    }
}

// Records the edges of the items [0, n): their neighbours' local indices (new ones numbered by
// the task), the items' own, and the row positions when asked. `positions` holds the drawn
// positions of the items that draw, one after the other in item order.
template <typename Item>
void record(const ParallelPasses::Pass &pass, ParallelPasses::Task &task,
            ParallelPasses::Worker &worker, const Item *items, size_t n, const int64_t *positions);

}  // namespace

// ---------------------------------------------------------------------------------------------

ParallelPasses::ParallelPasses(size_t num_threads)
    : num_threads_(std::max<size_t>(num_threads, 1)) {}

ParallelPasses::~ParallelPasses() {
    // Kept for the next sampler; one made before a fork is left alone (its threads do not
    // exist in this process, and joining them would wait forever).
    ThreadPool::give_back(std::move(pool_));
}

void ParallelPasses::abandon_in_child() noexcept {
    const size_t num_threads = num_threads_;
    // Ends the old state's life without its destructor: none of its memory is freed, and its
    // pool's threads, which this process does not have, are never joined. The constructor
    // allocates nothing.
    new (this) ParallelPasses(num_threads);
}

namespace {
std::atomic<int64_t> fewest_seeds_for_threads{ParallelPasses::kFewestSeedsForThreads};
}  // namespace

int64_t ParallelPasses::use_threads_from(int64_t num_seeds) {
    return fewest_seeds_for_threads.exchange(num_seeds);
}

int64_t ParallelPasses::threads_from() {
    return fewest_seeds_for_threads.load(std::memory_order_relaxed);
}

bool ParallelPasses::pays_for(int64_t num_seeds) const {
    // The plain loop has no uniform draws among the neighbours in time.
    return strategy_ != TemporalStrategy::kLast ||
           (num_threads_ > 1 &&
            num_seeds >= fewest_seeds_for_threads.load(std::memory_order_relaxed));
}

bool ParallelPasses::few_batches() const {
    return num_batches_ < fewest_seeds_for_threads.load(std::memory_order_relaxed);
}

void ParallelPasses::configure(TemporalStrategy strategy, std::vector<Int64List> *edge_ids) {
    strategy_ = strategy;
    edge_ids_ = edge_ids;
}

namespace {

// The CPUs this process may run on. Threads beyond them cannot all run at once, and a task
// claimed by a thread that the system has put aside holds up its whole pass until that thread
// runs again: the pool has at most one thread per CPU (the results are the same at every
// number of threads).
size_t usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        return static_cast<size_t>(CPU_COUNT(&set));
    }
    return std::max<size_t>(std::thread::hardware_concurrency(), 1);
}

}  // namespace

size_t ParallelPasses::threads_in_use() {
    const pid_t self = getpid();
    if (threads_in_use_ == 0 || threads_known_in_ != self) {
        threads_in_use_ = num_threads_ > 1 ? std::min(num_threads_, usable_cpus()) : 1;
        threads_known_in_ = self;
    }
    return threads_in_use_;
}

void ParallelPasses::make_workers() {
    const size_t count = threads_in_use();
    while (workers_.size() < count) {
        workers_.push_back(std::make_unique<Worker>());
    }
    if (!claims_) {
        claims_ = std::make_unique<Claims>();
    }
}

ThreadPool *ParallelPasses::pool() {
    if (num_threads_ <= 1) {
        return nullptr;
    }
    if (pool_ && pool_->owner() != getpid()) {
        // A fork since the pool was made: only the forking thread lives on in this process.
        // The old pool's threads and locks are left alone, never to be touched again.
        (void)pool_.release();
    }
    if (!pool_) {
        make_workers();
        pool_ = ThreadPool::take(threads_in_use());
    }
    return pool_.get();
}

bool ParallelPasses::stopping(size_t worker) const {
    if (stop_ == nullptr) {
        return false;
    }
    // Worker 0 is the calling thread, the only one that may ask the request.
    return worker == 0 ? stop_->poll() : stop_->stopping();
}

void ParallelPasses::raise_if_stopped() const {
    if (stop_ != nullptr) {
        stop_->raise_if_stopped();
    }
}

void ParallelPasses::run(size_t num_claims, void (*body)(ParallelPasses &, Pass &, size_t, size_t),
                         Pass &pass, size_t fixed) {
    // A single task (with the draw pass's producer before it, which then runs first) is no
    // work to share: the pool is neither made nor woken for it.
    ThreadPool *threads = num_claims > fixed + 1 ? pool() : nullptr;
    if (threads == nullptr) {
        for (size_t t = 0; t < num_claims; ++t) {
            body(*this, pass, t, 0);
        }
        return;
    }
    // Each worker's share is an equal part of the batches, the same in every pass.
    const size_t num_tasks = num_claims - fixed;
    const auto workers = static_cast<int64_t>(threads->size());
    const int64_t num_batches = std::max<int64_t>(num_batches_, 1);
    claims_->deal(num_tasks, threads->size(), [this, workers, num_batches](size_t t) {
        return static_cast<size_t>(tasks_[t]->batch_begin * workers / num_batches);
    });
    // A claim of the pool per worker, each taking tasks until none is left: the pool's shared
    // counters are met once per worker, not once per task.
    const size_t num_takers = std::min(num_tasks, threads->size());
    threads->run(
        fixed + num_takers,
        [this, body, &pass, fixed](size_t c, size_t w) {
            if (c < fixed) {
                body(*this, pass, c, w);
                return;
            }
            claims_->take_each(
                w, [this, body, &pass, fixed, w](size_t t) { body(*this, pass, fixed + t, w); });
        },
        stop_);
}

void ParallelPasses::for_each(size_t num_tasks, const std::function<void(size_t)> &task) {
    ThreadPool *threads = num_tasks > 1 ? pool() : nullptr;
    if (threads == nullptr) {
        for (size_t t = 0; t < num_tasks; ++t) {
            task(t);
        }
        return;
    }
    threads->run(num_tasks, [&task](size_t t, size_t /*worker*/) { task(t); });
}

void ParallelPasses::begin(SampleCall &call, size_t entity_slot) {
    const SamplerGraph &graph = call.graph();
    const CallState &state = call.state();
    in_call_ = true;
    entity_slot_ = entity_slot;
    stop_ = state.stop;
    const NodeList &seeds = state.local_nodes[entity_slot];
    num_batches_ = static_cast<int64_t>(seeds.size());
    maps_.resize(graph.type_names.size());
    for (TypeMap &map : maps_) {
        map.tables.clear();
        map.resolved.clear();
        map.provisional = 0;
    }
    run_starts_.assign(graph.type_names.size(), {});
    run_starts_read_ = 0;
    if (num_batches_ > 0) {
        run_starts_[entity_slot].push_back(0);
    }
    if (edge_ids_) {
        clear_lists(*edge_ids_, graph.key_count);
    }
    make_workers();
    for (auto &worker : workers_) {
        worker->arena.rewind();
    }
}

void ParallelPasses::end() {
    stop_ = nullptr;
    in_call_ = false;
    if (pool_ && pool_->owner() == getpid()) {
        pool_->rest();
    }
    for (auto &task : tasks_) {
        task->end();
    }
    for (auto &walk : walks_) {
        walk->end();
    }
    if (!took_back_) {
        // A call that was not whole uses none of them.
        for (size_t key = 0; key < kept_rows_.size(); ++key) {
            trim_kept(kept_rows_[key], 0);
            trim_kept(kept_cols_[key], 0);
        }
    }
    took_back_ = false;
    // Which thread grows which batch's tables changes from call to call: each arena may keep up
    // to four times an even share of the call's tables.
    uint64_t taken = 0;
    for (const auto &worker : workers_) {
        taken += worker->arena.taken();
    }
    const uint64_t room = 4 * taken / std::max<size_t>(workers_.size(), 1) + 4096;
    for (auto &worker : workers_) {
        worker->end(room);
    }
    trim_kept(stream_, most_stream_);
    most_stream_ = 0;
    trim_kept(walk_passes_, walk_passes_.size());
    trim_kept(hop_runs_, hop_runs_.size());
    trim_kept(walk_node_offsets_, walk_node_offsets_.size());
    trim_kept(walk_edge_offsets_, walk_edge_offsets_.size());
    for (TypeMap &map : maps_) {
        trim_kept(map.tables, map.tables.size());
        trim_kept(map.resolved, map.resolved.size());
    }
    for (std::vector<int64_t> &starts : run_starts_) {
        trim_kept(starts, starts.size());
    }
}

size_t ParallelPasses::kept_bytes() const {
    size_t total = stream_.capacity() * sizeof(uint32_t);
    for (const auto &task : tasks_) {
        total += task->bytes();
    }
    for (const auto &walk : walks_) {
        total += walk->bytes();
    }
    for (size_t key = 0; key < kept_rows_.size(); ++key) {
        total += (kept_rows_[key].capacity() + kept_cols_[key].capacity()) * sizeof(int64_t);
    }
    total +=
        (walk_node_offsets_.capacity() + walk_edge_offsets_.capacity() + hop_runs_.capacity()) *
            sizeof(int64_t) +
        walk_passes_.capacity() * sizeof(WalkPass);
    for (const auto &worker : workers_) {
        total += worker->bytes();
    }
    for (const TypeMap &map : maps_) {
        total += map.tables.capacity() * sizeof(Table) + map.resolved.capacity() * sizeof(int64_t);
    }
    for (const std::vector<int64_t> &starts : run_starts_) {
        total += starts.capacity() * sizeof(int64_t);
    }
    return total;
}

void ParallelPasses::expand(SampleCall &call, size_t edge, const HopParameters &parameters) {
    const SamplerGraph &graph = call.graph();
    CallState &state = call.state();
    const SamplerGraph::EdgeSlots slots = graph.edge_slots[edge];
    const auto [begin, end] = state.frontier_ranges[slots.destination];
    const bool temporal = graph.has_node_time[slots.source] && !state.seed_times.empty();
    if (begin == end || (parameters.is_window && !temporal) ||
        (!parameters.is_window && parameters.fan_out == 0)) {
        return;
    }

    const bool timed = graph.has_node_time[slots.source];
    Pass pass;
    const Int64View &colptr = graph.colptr[slots.key];
    const Int64View &row = graph.row[slots.key];
    pass.edge = EdgeArrays{&graph.edge_type_keys[edge],
                           &graph.type_names[slots.source],
                           &graph.type_names[slots.destination],
                           colptr.data(),
                           colptr.size(),
                           row.data(),
                           row.size(),
                           timed ? graph.node_time[slots.source].data() : nullptr,
                           timed ? graph.node_time[slots.source].size() : 0};
    pass.cut = Cut{
        !temporal ? CutMode::kNone : (parameters.is_window ? CutMode::kWindow : CutMode::kLatest),
        parameters.fan_out, parameters.start_offset, parameters.end_offset,
        state.seed_times.data()};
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
    if (pass.map->tables.empty()) {
        pass.map->tables.assign(static_cast<size_t>(num_batches_), Table{});
    }

    // The frontier's runs, each sorted by batch: those of the type's run starts that fall in
    // [begin, end), and the one that begins before it. The starts are in increasing order,
    // and the frontier moves on through them hop by hop, so that a pass reads the runs of its
    // own frontier only, not every start that the call has made so far (which would cost the
    // square of the number of hops).
    const std::vector<int64_t> &starts = run_starts_[slots.destination];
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

    // Tasks by batch ranges, cut where the longest run has equal shares of its nodes.
    const int64_t size = end - begin;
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

    // 1. Locate every neighbourhood (and record it, when nothing is drawn).
    run(pass.num_tasks, &ParallelPasses::locate_task, pass);
    raise_if_stopped();
    const size_t num_runs = pass.runs.size();
    const size_t num_tasks = pass.num_tasks;
    if (Task *failed = first_failed(num_tasks)) {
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

    // 2. The generator's stream in frontier order, and each piece's place in it; then the
    // draws and records.
    if (pass.draws) {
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

    // 3. The pieces back in frontier order, renumbered.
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
    pass.rows = &state.sampled_rows[slots.key];
    pass.cols = &state.sampled_cols[slots.key];
    pass.ids = edge_ids_ ? &(*edge_ids_)[slots.key] : nullptr;
    pass.source_nodes = &state.local_nodes[slots.source];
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
    std::vector<int64_t> &source_runs = run_starts_[slots.source];
    for (size_t r = 0; r < num_runs; ++r) {
        const int64_t first = pass.node_offsets[r * num_tasks];
        const int64_t next =
            r + 1 < num_runs ? pass.node_offsets[(r + 1) * num_tasks] : total_nodes;
        if (next > first) {
            source_runs.push_back(pass.nodes_base + first);
        }
    }
    state.num_sampled_edges[slots.key].back() += total_edges;
}

// ---------------------------------------------------------------------------------------------
// The tasks.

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
    constexpr int64_t kBlock = 1024;
    for (int64_t first = 0; first < pass.stream_size; first += kBlock) {
        const int64_t last = std::min(pass.stream_size, first + kBlock);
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

namespace {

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
    const size_t nodes_before = task.nodes.size();
    task.rows.resize(edges_before + edges);
    task.cols.resize(edges_before + edges);
    if (pass.record_ids) {
        task.ids.resize(edges_before + edges);
    }
    task.nodes.resize(nodes_before + edges);
    int64_t *rows = task.rows.data() + edges_before;
    int64_t *cols = task.cols.data() + edges_before;
    int64_t *ids = pass.record_ids ? task.ids.data() + edges_before : nullptr;
    NodeRef *nodes = task.nodes.data();
    size_t num_nodes = nodes_before;
    const int64_t *resolved = pass.map->resolved.data();
    const NodeRef *seeds = pass.seeds;
    const int64_t *row = pass.edge.row;
    for (size_t g = 0; g < n; ++g) {
        const Item &item = items[g];
        const int64_t item_count = taken(item);
        if (item_count == 0) {
            continue;
        }
        const int64_t batch = batch_of(item);
        Table &table = pass.map->tables[static_cast<size_t>(batch)];
        reserve(table, static_cast<uint64_t>(item_count), worker.arena);
        const int64_t seed = seeds ? seeds[batch].node : 0;
        cols = std::fill_n(cols, item_count, item.local);
        const auto add = [&](int64_t p) {
            const int64_t w = row[p];
            int64_t local;
            if (seeds && w == seed) {
                local = batch;
            } else {
                if (task.next_provisional == task.end_provisional) {
                    task.next_provisional = pass.provisional_next.fetch_add(
                        kProvisionalBlock, std::memory_order_relaxed);
                    task.end_provisional = task.next_provisional + kProvisionalBlock;
                    task.blocks.push_back(task.next_provisional);
                }
                const Found found = insert(table, w, kTemporary | task.next_provisional);
                local = found.slot->local;
                if (found.inserted) {
                    nodes[num_nodes] = NodeRef{batch, w};
                    ++num_nodes;
                    ++task.next_provisional;
                } else if ((local & kTemporary) != 0 &&
                           (local & ~kTemporary) < pass.provisional_begin) {
                    // Reached first in an earlier pass: its local index is known by now.
                    local = resolved[local & ~kTemporary];
                    found.slot->local = local;
                }
            }
            *rows++ = local;
            if (ids) {
                *ids++ = p;
            }
        };
        if (item.num_positions > 0) {
            for (int64_t q = 0; q < item.num_positions; ++q) {
                add(positions[q]);
            }
            positions += item.num_positions;
        } else {
            for (int64_t p = item.first; p < item.last; ++p) {
                add(p);
            }
        }
    }
    task.nodes.resize(num_nodes);
}

}  // namespace

}  // namespace velmora
