#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "call/floyd_marks.hpp"
#include "call/local_index_map.hpp"
#include "call/sample_call.hpp"
#include "call/sample_request.hpp"
#include "call/time_window.hpp"
#include "graph/int64_list.hpp"

namespace velmora {

class ThreadPool;
class CallStop;
class SampleCall;
struct CallState;

// Which loop a sampler with threads runs a call in, the plain loop or the threaded one, from the
// times per seed of the calls before (see ParallelPasses::kFewestSeedsForThreads). Each loop's
// estimate is the fastest of its last kSamples calls, its first call (which warms its memory and
// may start the threads) left out: on a shared machine a call's time only ever grows with the
// noise.
class LoopChoice {
public:
    static constexpr size_t kSamples = 3;
    static constexpr uint32_t kTryOtherLoopEvery = 64;
    static constexpr uint32_t kMostCallsBetweenTries = 4096;
    // Whether the next call runs in the threaded loop.
    bool threaded();
    // The time per seed of a call just run, in the threaded loop or not, and for the threaded
    // loop, whether any of its passes went to the threads. Calls whose passes go to the threads
    // are those that the threads pay for: while the threaded loop's last calls all did, the
    // plain loop is not tried (on large calls, a try costs several times a call).
    void timed(bool threaded, double ns_per_seed, bool used_threads);

private:
    struct Loop {
        double recent[kSamples] = {};
        size_t count = 0;  // of recent[] filled, up to kSamples
        size_t next = 0;
        bool warm = false;
        bool ready() const { return count >= kSamples; }
        double best() const;
        void add(double ns);
    };
    Loop loops_[2];  // plain, threaded
    uint32_t calls_since_try_ = 0;
    uint32_t calls_between_tries_ = kTryOtherLoopEvery;
    bool trying_ = false;
    bool threaded_before_try_ = false;
    uint32_t on_caller_ = 0;  // of the threaded loop's last kSamples calls, one bit each: alone
};

// The frontier loop of a sample call spread over threads, with the results of the
// single-threaded loop, bit for bit.
//
// Why that can be exact: a node's neighbours are de-duplicated within its own seed (batch)
// only, so a pass (one hop of one edge type) can split its frontier by batch ranges, each
// range owned by one task for the whole pass, with no locking in the loop. The only state the
// frontier order threads through is the generator and the order of the outputs:
// - Floyd's draw takes exactly k numbers from a neighbourhood of more than k candidates and
//   none otherwise, so once every neighbourhood of a pass is located (in parallel), each node's
//   place in the generator's stream is a prefix sum; the stream is produced in order, once
//   (by one thread, while the others draw from what it has produced), and every task reads
//   its slice.
// - The frontier is made of runs sorted by batch (the seeds, then one run per input run of
//   each pass), so each task's part of a run is a contiguous stretch, and the pieces go back in
//   (run, task) order. A task numbers its new nodes on its own; after the pass they are
//   renumbered by prefix sums and the tasks' edges and maps corrected.
// - A failing call stops at the first node, in frontier order, that a check refuses: every
//   task stops at its own first, the smallest wins, and the generator advances by the draws of
//   the nodes before it only.
//
// A call that draws nothing needs no pass to wait for another: the generator is not read, and
// each batch's part of a frontier comes from that batch's part of the hop before. Such a call
// runs whole (whole_calls.cpp): each task takes a range of batches through every pass, with
// its own node numbers, and the tasks' pieces are counted and put in their places once, at the
// end, instead of after every pass.
//
// It keeps its own maps of local indices (per node type and batch, with the new-node counter
// per task instead of per type) and works in the call's result containers.
class ParallelPasses final : public ThreadedLoop {
public:
    explicit ParallelPasses(size_t num_threads);
    ~ParallelPasses();
    ParallelPasses(const ParallelPasses &) = delete;
    ParallelPasses &operator=(const ParallelPasses &) = delete;

    // The number of threads asked for, and of those that can run at once: the sampler's
    // threads are at most one per CPU that the process may use (see usable_cpus), and so are
    // its per-thread lists and tables, made by the first call that needs them.
    size_t num_threads() const override { return num_threads_; }
    // Whether a call of `num_seeds` seeds, in the strategy configured, runs here rather than
    // in the sampler's plain loop on the calling thread, which gives the same results. The
    // workers sleep between calls, and waking them costs tens of microseconds a call; the
    // passes' own bookkeeping costs a third more than the plain loop. On a 10k-node graph
    // (benchmarks/bench_threads.py --small-calls), 8 threads against one: fan-outs [10, 5]
    // 1.67x the time at 128 seeds, 1.16x at 256, 0.97x at 384, 0.88x at 512; full
    // neighbourhoods gain from about 128. (The seed count is a rough measure of a call's work:
    // fan-outs [2, 2] are still 1.2x slower at 512 seeds.)
    // Past that bound, a sampler learns from its calls (LoopChoice): it times them, per seed, in
    // either loop, and runs each call in the one that has been faster, trying the other again
    // after LoopChoice::kTryOtherLoopEvery calls, and after twice as many each time that the other
    // proves slower again (up to kMostCallsBetweenTries), so that the tries cost little where the
    // calls stay alike, as in a training loop. Calls that take twice or half the time per seed of
    // those before (other fan-outs, other batch sizes) start the tries over. Either loop gives
    // the same results, so that this changes only where the time goes.
    static constexpr int64_t kFewestSeedsForThreads = 384;
    // A pass (and a whole call) runs its first task on the calling thread, timed, and hands the
    // others to the threads only if they would take the calling thread alone at least this
    // long: below it, waking the workers and waiting for the last of them costs more than they
    // save, and they burn CPU spinning for passes that end before they come.
    static constexpr std::chrono::nanoseconds kThreadsPayFrom = std::chrono::microseconds(200);
    bool pays_for(int64_t num_seeds) const override;
    // Whether the call under way runs here (begin() without end() since).
    bool in_call() const { return in_call_; }
    // For the tests, whose graphs are small: calls of at least `num_seeds` seeds use the
    // threads (kFewestSeedsForThreads unless set), in every sampler of the process. Returns
    // the bound it replaces.
    static int64_t use_threads_from(int64_t num_seeds);
    // The bound that use_threads_from set last.
    static int64_t threads_from();
    size_t threads_in_use();

    // In a forked child, for a call that a thread of the parent was running: fresh state in
    // place of this, the old state left as it is, never read or freed (see
    // ExtraCallState::abandon_in_child). The threads of the parent's pool do not exist here.
    void abandon_in_child() noexcept;

    // For the next call: the temporal strategy, and where to put the edges' row positions
    // (per edge type key slot, in the order of its sampled rows; null: not kept).
    void configure(TemporalStrategy strategy, std::vector<Int64List> *edge_ids);

    // Called by the call (SampleCall): once its seeds are placed, and for every pass instead of its
    // own frontier loop.
    void begin(SampleCall &call, size_t entity_slot) override;
    void expand(SampleCall &call, size_t edge, const HopParameters &parameters) override;

    // A call whose passes draw nothing (every pass that takes neighbours has reference times
    // and keeps the latest k, or a window, or takes every neighbour) needs no pass to wait for
    // another: each task can carry its batches through every hop, and the tasks' pieces are
    // put in order once, at the end. `parameters` are those of every pass, by hop and then edge
    // type, read ahead; when a read failed they stop before its pass. Plans the call's passes
    // and runs, after begin(); false when it cannot run so.
    bool plan_whole(const SampleCall &call, const std::vector<HopParameters> &parameters) override;
    // Runs a planned call, in place of expand() for every pass: the call's results and
    // counts as its hop loop leaves them, or the error of the first pass, node or read that
    // fails in the hop loop's order (`read_error`: that of the read that ended `parameters`).
    // The nodes and edges go into the room that `request` lends, if it lends any (then true).
    bool run_whole(SampleCall &call, SampleRequest &request,
                   const std::exception_ptr &read_error) override;
    // Called by the call when it ends, successful or not, before it lets go of its
    // result lists: a whole call takes its edge lists back, so that the next one writes its
    // results into pages that are there already instead of faulting fresh ones in.
    void take_back_results(SampleCall &call) override;
    // Called by the call when it ends, successful or not: what the threads' lists and
    // tables keep for the next call is in proportion to what this call used, as for the
    // single-threaded loop's working state.
    void end() override;
    // The workers sleep until the next pass instead of spinning for it, and nothing else
    // changes: for a loop that runs its own tasks on the threads (for_each) and keeps none of
    // the passes' lists, whose sizes stay those of the last call that used them.
    void rest();

    // The bytes held for the next call by the threads' lists and tables.
    size_t kept_bytes() const;
    // How many run starts the passes of the last call read to find their frontiers' runs:
    // the work that grows with the number of passes, for the tests.
    uint64_t run_starts_read() const { return run_starts_read_; }
    // Whether the calls that draw nothing run whole (plan_whole), as they do unless told
    // otherwise, or pass by pass, as the calls that draw do: both give the same results, and
    // the benchmarks compare their times. Returns the setting it replaces.
    bool use_whole_calls(bool enabled) { return std::exchange(whole_calls_, enabled); }

    // Runs task(t) for t in [0, num_tasks) on the sampler's threads (the caller's among them).
    void for_each(size_t num_tasks, const std::function<void(size_t)> &task);

    using Table = BatchTable;  // one batch's, owned by the task that has the batch
    struct TypeMap;
    struct Worker;
    struct Task;
    struct Pass;
    struct Walk;
    struct WalkPass;
    class Claims;

private:
    bool in_call_ = false;
    // What the sampler has learnt of its calls (see kFewestSeedsForThreads), and for the call
    // under way when it is timed, its start and seeds.
    mutable LoopChoice choice_;
    bool used_threads_ = false;       // in the call under way
    bool last_used_threads_ = false;  // in the last call that ran here
    // pays_for() but for the workers woken ahead.
    bool chooses_threads(int64_t num_seeds) const;
    mutable bool timing_ = false;
    mutable int64_t timed_seeds_ = 0;
    mutable std::chrono::steady_clock::time_point timed_start_{};
    ThreadPool *pool();
    // Whether the call has fewer batches than a call needs to use the threads.
    bool few_batches() const;
    // At the end of a chunk of a task run by `worker`: whether the call is stopping.
    bool stopping(size_t worker) const;
    // After a step, on the calling thread: the exception that stopped the call, if it stopped.
    void raise_if_stopped() const;
    // The threads that can run, for this process (a forked child may have other CPUs), with a
    // worker's lists and tables for each.
    void make_workers();
    // Runs body(task) for every task of the pass, the first `fixed` claims by their index and
    // the others on the task that claims_ gives them (the worker's share of the batches first),
    // but for the `done` claims after the fixed ones, which have run already.
    void run(size_t num_claims, void (*body)(ParallelPasses &, Pass &, size_t, size_t), Pass &pass,
             size_t fixed = 0, size_t done = 0);
    // Whether threads are forced on every pass and every whole call that can use them (for
    // the tests: use_threads_from(0)), however short.
    static bool threads_forced();
    // The steps of expand(): the pass's plan (false: the pass takes nothing), its frontier's
    // runs, its tasks over a frontier of `size` nodes, and its three steps, each on the
    // sampler's threads.
    bool plan_pass(SampleCall &call, size_t edge, const HopParameters &parameters, Pass &pass);
    void find_runs(Pass &pass, size_t destination, int64_t begin, int64_t end);
    void split_tasks(Pass &pass, int64_t size);
    void locate_pass(SampleCall &call, Pass &pass);
    void draw_pass(SampleCall &call, Pass &pass);
    void merge_pass(SampleCall &call, Pass &pass, size_t key, size_t source);
    static void locate_task(ParallelPasses &self, Pass &pass, size_t task, size_t worker);
    static void draw_task(ParallelPasses &self, Pass &pass, size_t task, size_t worker);
    static void record_task(ParallelPasses &self, Pass &pass, size_t task, size_t worker);
    static void merge_task(ParallelPasses &self, Pass &pass, size_t task, size_t worker);
    // A whole call's task: its batches through every pass, then its pieces in their places.
    // The steps of run_whole(): the walks dealt out to `workers`, each step of them run on the
    // threads (body(walk, worker)), the places of the runs' nodes and of the pieces' edges, and
    // the hop loop's node counts.
    void start_walks(size_t workers);
    template <typename Body>
    void run_walks(ThreadPool &threads, const Body &body);
    void place_runs(size_t num_types, std::vector<int64_t> &run_starts,
                    std::vector<int64_t> &type_nodes);
    std::vector<int64_t> place_pieces(CallState &state, size_t key_count);
    void count_hop_nodes(SampleCall &call, const std::vector<int64_t> &run_starts,
                         const std::vector<int64_t> &type_nodes);
    void walk_batches(size_t walk, size_t worker);
    // Places the walk's nodes and edges, then empties its lists.
    void place_walk(size_t walk);
    // Room for a whole call's results in the call's own lists, for a request that lends
    // none.
    void lend_own_lists(SampleCall &call, const std::vector<int64_t> &type_nodes,
                        const std::vector<int64_t> &key_edges);
    // A uniform pass refused the node at frontier position `limit`: the draws of the nodes
    // before it, in frontier order, with the checks of the drawn neighbours; the first of them
    // that fails raises its error, with the generator where the nodes before it leave it.
    // The failed task whose error comes first in frontier order; none if no task failed.
    Task *first_failed(size_t num_tasks) const;
    void draw_before(std::mt19937 &generator, const Pass &pass, int64_t limit);

    size_t num_threads_;
    bool whole_calls_ = true;    // see use_whole_calls
    size_t threads_in_use_ = 0;  // 0: not yet known in this process
    pid_t threads_known_in_ = 0;
    TemporalStrategy strategy_ = TemporalStrategy::kLast;
    std::vector<Int64List> *edge_ids_ = nullptr;
    // The running call's (CallState::stop), for its tasks: they end at the next chunk once it
    // is stopping, the calling thread's asking it first; after every step the calling thread
    // raises its exception.
    CallStop *stop_ = nullptr;
    std::unique_ptr<ThreadPool> pool_;
    std::unique_ptr<Claims> claims_;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::vector<std::unique_ptr<Task>> tasks_;
    std::vector<TypeMap> maps_;                     // per node type slot
    std::vector<std::vector<int64_t>> run_starts_;  // per node type slot, increasing
    uint64_t run_starts_read_ = 0;                  // in this call
    std::vector<uint32_t> stream_;                  // the generator's outputs of one pass
    size_t most_stream_ = 0;                        // in this call
    // The sampled rows and cols of the last whole call, by key slot, lent to the call's
    // result lists by the next (see take_back_results).
    std::vector<Int64List> kept_rows_;
    std::vector<Int64List> kept_cols_;
    bool results_lent_ = false;  // in this call, until taken back
    bool took_back_ = false;     // in this call
    // A whole call: its passes, the first index in a walk's run_ends of each node type's runs,
    // and where each (run, walk) and (piece, walk) goes in the results.
    std::vector<WalkPass> walk_passes_;
    std::vector<std::unique_ptr<Walk>> walks_;
    // Each walk's batches and the worker whose share it is; once walked, the one that walked it.
    struct WalkRange {
        int64_t batch_begin;
        int64_t batch_end;
        size_t worker;
    };
    std::vector<WalkRange> walk_ranges_;
    bool walks_placed_ = false;  // and emptied: the walks [0, num_walks_) of this call
    std::vector<int64_t> run_base_;
    std::vector<int64_t> hop_runs_;  // (hop, type) -> the type's runs at the end of the hop
    int64_t num_pieces_ = 0;
    std::vector<int64_t> walk_node_offsets_;
    std::vector<int64_t> walk_edge_offsets_;
    // Where a whole call's nodes and edges go: the request's room, or the call's own lists
    // (whose nodes are NodeRefs, their fields two apart).
    ResultRoom room_;
    size_t node_stride_ = 1;
    size_t num_walks_ = 0;
    size_t entity_slot_ = 0;
    const NodeRef *entity_nodes_ = nullptr;  // of a whole call: the seeds, by batch
    std::atomic<int64_t> first_failed_piece_{0};
    int64_t num_batches_ = 0;
};

}  // namespace velmora
