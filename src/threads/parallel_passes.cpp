// The frontier loop spread over threads: the threads, their lists and tables, and what a call
// keeps of them; see parallel_passes.hpp for why its results are those of the single-threaded
// loop. A pass runs in threaded_pass.cpp, its tasks in pass_tasks.cpp, a whole call in
// whole_calls.cpp.

#include "threads/parallel_passes.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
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
#include "threads/parallel_passes.hpp"
#include "threads/parallel_state.hpp"
#include "threads/thread_pool.hpp"

namespace velmora {

ParallelPasses::ParallelPasses(size_t num_threads)
    : num_threads_(std::max<size_t>(num_threads, 1)) {}

ParallelPasses::~ParallelPasses() {
    // Kept for the next sampler; one made before a fork is left alone (its threads do not
    // exist in this process, and joining them would wait forever).
    ThreadPool::give_back(std::move(pool_));
}

void ParallelPasses::abandon_in_child() noexcept {
    const size_t num_threads = num_threads_;
    const bool whole_calls = whole_calls_;
    // Ends the old state's life without its destructor: none of its memory is freed, and its
    // pool's threads, which this process does not have, are never joined. The constructor
    // allocates nothing.
    new (this) ParallelPasses(num_threads);
    whole_calls_ = whole_calls;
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

bool ParallelPasses::threads_forced() {
    return fewest_seeds_for_threads.load(std::memory_order_relaxed) == 0;
}

bool ParallelPasses::pays_for(int64_t num_seeds) const {
    const bool threaded = chooses_threads(num_seeds);
    // The call's setup and seeds take tens of microseconds, about as long as the workers take
    // to wake: woken now, they are spinning when its first pass comes. Only when the last call
    // in this loop used them, as the calls of a training loop alike all do: the workers of a
    // call that keeps its passes on the calling thread would spin through it for nothing.
    if (threaded && last_used_threads_ && pool_ && pool_->owner() == getpid()) {
        pool_->wake_ahead();
    }
    return threaded;
}

bool ParallelPasses::chooses_threads(int64_t num_seeds) const {
    timing_ = false;
    if (num_threads_ <= 1 || num_seeds < fewest_seeds_for_threads.load(std::memory_order_relaxed)) {
        return false;
    }
    if (threads_forced()) {
        return true;
    }
    timing_ = true;
    timed_seeds_ = num_seeds;
    timed_start_ = std::chrono::steady_clock::now();
    return choice_.threaded();
}

double LoopChoice::Loop::best() const { return *std::min_element(recent, recent + count); }

void LoopChoice::Loop::add(double ns) {
    recent[next] = ns;
    next = (next + 1) % kSamples;
    count = std::min(count + 1, kSamples);
}

bool LoopChoice::threaded() {
    // A loop without its samples runs, the threaded one first; else the faster, and now and
    // then the other, whose samples are dropped so that the rule before runs it afresh.
    if (!loops_[1].ready() || (on_caller_ == 0 && !trying_)) {
        return true;
    }
    if (!loops_[0].ready()) {
        return false;
    }
    const bool faster_threaded = loops_[1].best() <= loops_[0].best();
    if (!trying_ && ++calls_since_try_ >= calls_between_tries_) {
        calls_since_try_ = 0;
        trying_ = true;
        threaded_before_try_ = faster_threaded;
        Loop &other = loops_[faster_threaded ? 0 : 1];
        other.count = 0;
        other.next = 0;
        return !faster_threaded;
    }
    return faster_threaded;
}

void LoopChoice::timed(bool threaded, double ns_per_seed, bool used_threads) {
    if (threaded) {
        on_caller_ = ((on_caller_ << 1) | (used_threads ? 0 : 1)) & ((1U << kSamples) - 1);
    }
    Loop &loop = loops_[threaded ? 1 : 0];
    if (!loop.warm) {
        loop.warm = true;
        return;
    }
    if (!trying_ && loop.ready() &&
        (ns_per_seed > 2 * loop.best() || 2 * ns_per_seed < loop.best())) {
        calls_between_tries_ = kTryOtherLoopEvery;  // calls unlike those before
    }
    loop.add(ns_per_seed);
    if (trying_ && loops_[0].ready() && loops_[1].ready()) {
        // The try is over: the other loop proved slower again, and its next try comes later,
        // or it is the faster now.
        trying_ = false;
        const bool faster_threaded = loops_[1].best() <= loops_[0].best();
        calls_between_tries_ = faster_threaded == threaded_before_try_
                                   ? std::min(2 * calls_between_tries_, kMostCallsBetweenTries)
                                   : kTryOtherLoopEvery;
    }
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
                         Pass &pass, size_t fixed, size_t done) {
    // A single task (with the draw pass's producer before it, which then runs first) is no
    // work to share: the pool is neither made nor woken for it, nor for a short pass.
    ThreadPool *threads = num_claims > fixed + done + 1 && !pass.on_caller ? pool() : nullptr;
    if (threads == nullptr) {
        for (size_t t = 0; t < num_claims; ++t) {
            if (t < fixed || t >= fixed + done) {
                body(*this, pass, t, 0);
            }
        }
        return;
    }
    // Each worker's share is an equal part of the batches, the same in every pass.
    const size_t num_tasks = num_claims - fixed - done;
    const auto workers = static_cast<int64_t>(threads->size());
    const int64_t num_batches = std::max<int64_t>(num_batches_, 1);
    claims_->deal(num_tasks, threads->size(), [this, workers, num_batches, done](size_t t) {
        return static_cast<size_t>(tasks_[done + t]->batch_begin * workers / num_batches);
    });
    // A claim of the pool per worker, each taking tasks until none is left: the pool's shared
    // counters are met once per worker, not once per task.
    used_threads_ = true;
    const size_t num_takers = std::min(num_tasks, threads->size());
    const size_t first = fixed + done;
    threads->run(
        fixed + num_takers,
        [this, body, &pass, fixed, first](size_t c, size_t w) {
            if (c < fixed) {
                body(*this, pass, c, w);
                return;
            }
            claims_->take_each(
                w, [this, body, &pass, first, w](size_t t) { body(*this, pass, first + t, w); });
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
        map.ready = false;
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

void ParallelPasses::rest() {
    if (pool_ && pool_->owner() == getpid()) {
        pool_->rest();
    }
}

void ParallelPasses::end() {
    if (timing_) {
        const double ns = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                  std::chrono::steady_clock::now() - timed_start_)
                                                  .count()) /
                          static_cast<double>(timed_seeds_);
        choice_.timed(in_call_, ns, used_threads_);
        timing_ = false;
    }
    if (in_call_) {
        last_used_threads_ = used_threads_;
    }
    used_threads_ = false;
    stop_ = nullptr;
    in_call_ = false;
    rest();
    for (auto &task : tasks_) {
        task->end();
    }
    // (Those that were placed have been emptied by their workers.)
    for (size_t t = walks_placed_ ? num_walks_ : 0; t < walks_.size(); ++t) {
        walks_[t]->end();
    }
    walks_placed_ = false;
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
        // A type's tables keep their size for the next call, whose walks empty their own
        // batches' tables: they are let go of as every kept list is, when the call used less
        // than a quarter of them (or none).
        const size_t used = map.ready ? map.tables.size() : 0;
        if (map.tables.capacity() > 4 * used + 1024) {
            std::vector<Table>().swap(map.tables);
        } else if (!map.ready) {
            map.tables.clear();
        }
        map.ready = false;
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

}  // namespace velmora
