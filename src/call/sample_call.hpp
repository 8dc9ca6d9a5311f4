#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <random>
#include <string>
#include <vector>

#include "call/call_state.hpp"
#include "call/call_stop.hpp"
#include "call/sample_request.hpp"
#include "graph/int64_list.hpp"
#include "graph/neighbor_sampler.hpp"

namespace velmora {

class SampleCall;

// The frontier loop of a call spread over threads, as the call drives it: the steps at which
// a call hands its passes to the threads. The call knows no more of the threads than this: the
// plain call needs nothing of theirs.
class ThreadedLoop {
public:
    // Whether a call of `num_seeds` seeds runs here rather than in the call's own loop.
    virtual bool pays_for(int64_t num_seeds) const = 0;
    virtual size_t num_threads() const = 0;
    // Once the call's seeds are placed, and for every pass instead of the call's own loop.
    virtual void begin(SampleCall &call, size_t entity_slot) = 0;
    virtual void expand(SampleCall &call, size_t edge, const HopParameters &parameters) = 0;
    // A call whose passes draw nothing, run whole: planned from every pass's parameters (false:
    // it cannot run so), then run in place of expand (true: into the room `request` lent).
    virtual bool plan_whole(const SampleCall &call,
                            const std::vector<HopParameters> &parameters) = 0;
    virtual bool run_whole(SampleCall &call, SampleRequest &request,
                           const std::exception_ptr &read_error) = 0;
    // As the call ends, successful or not: before it lets go of its result lists, and after.
    virtual void take_back_results(SampleCall &call) = 0;
    virtual void end() = 0;

protected:
    ~ThreadedLoop() = default;
};

// What sample_graph hands a call as it starts it, for that call alone.
struct CallSetup {
    std::mt19937 *generator;  // the sampler's, held by the call (NeighborSampler::Hold)
    CallStop *stop;           // how the call stops at its request's asking; null: it never does
    ThreadedLoop *passes;     // null: the plain frontier loop on the calling thread
    // Per edge type key slot, the row position of every sampled edge; null: not kept.
    std::vector<Int64List> *edge_ids;
    TemporalStrategy strategy;
};

// One sample call on `sampler`, seeded from `entity_table`: where every call of the plain and
// the threaded sampler starts. Everything else the call reads from the request, at the point
// where it needs it, and a successful call hands the request its results; an exception of the
// request ends the call and passes through unchanged. With `threads`, every hop's frontier loop
// is theirs (spread over threads, with the same results). Without them, `edge_ids` (if given)
// receives, per edge type key slot, the row position of every sampled edge in the order of its
// sampled rows; the threads are told where to put them by their owner. `strategy` says how a
// count-based hop with reference times picks its k (the module's: the latest k); the threads,
// which run the same strategy, are told by their owner.
void sample_graph(NeighborSampler &sampler, SampleRequest &request, const std::string &entity_table,
                  ThreadedLoop *threads = nullptr, std::vector<Int64List> *edge_ids = nullptr,
                  TemporalStrategy strategy = TemporalStrategy::kLast);

// A pass (one hop of one edge type) as every loop runs it: the edge type's arrays, how its
// neighbourhoods are cut, and whether it takes nothing whatever its frontier (a window where
// the source type or the call has no times, a fan-out of 0).
struct PassShape {
    EdgeArrays edge;
    Cut cut;
    bool takes_nothing;
};

// One sample call of a sampler: its result containers, its working state and its hop loop.
// sample_graph makes one for a sampler's first call and keeps it (Hold::kept_call) for the
// memory of its lists; a call runs under the sampler's Hold, which alone lets it draw from the
// sampler's generator.
//
// The steps of a call (run): the argument checks, the edge type pass and the size check, the
// seeds and their times, then the hop loop (hops in order, edge types in `edge_types` order,
// frontier nodes in local-index order: with the draw order this fixes every local index), and
// the delivery of the results. The frontier loop of one pass is expand_edge_type, or
// ThreadedLoop::expand when the call runs on threads; a threaded call whose passes draw
// nothing runs whole instead (ThreadedLoop::run_whole).
class SampleCall final : public KeptCall {
public:
    explicit SampleCall(const SamplerGraph &graph) : graph_(graph) {}

    // REQUIRES: the sampler is held for the call (setup.generator is its generator).
    void run(SampleRequest &request, const std::string &entity_table, const CallSetup &setup);

    // For the threaded loops, while the call runs: the graph, the results and working state,
    // and the generator.
    const SamplerGraph &graph() const { return graph_; }
    CallState &state() { return state_; }
    const CallState &state() const { return state_; }
    std::mt19937 &generator() { return *generator_; }
    // The pass of graph().edge_types[edge] with `parameters`, in this call.
    PassShape pass_shape(size_t edge, const HopParameters &parameters) const;

private:
    class End;

    // The steps of run.
    size_t entity_slot_of(const std::string &entity_table) const;
    void reserve_results();
    void check_edge_types(SampleRequest &request);
    void place_seeds(size_t entity_slot, SampleRequest &request);
    // The hop loop; `read_ahead` (null: none) holds the parameters of the passes before the
    // first whose read failed, with `read_error`.
    void run_hops(SampleRequest &request, ThreadedLoop *passes,
                  const std::vector<HopParameters> *read_ahead,
                  const std::exception_ptr &read_error);
    // Records the sizes of the edge results for the next call, and hands the results over.
    void deliver_results(SampleRequest &request, bool in_lent_room);

    // The frontier loop of one pass.
    void expand_edge_type(size_t edge, const HopParameters &parameters);
    // The frontier loop, a chunk [first, last) at a time: located ahead and then recorded. It
    // returns how many of its nodes it expanded, stopping before a node that a check refuses,
    // and raises that node's error when it is the chunk's first. Always inlined into the
    // frontier loop (frontier_loop.cpp alone calls it), so that the loop is compiled alike in
    // every module that links the engine.
    [[gnu::always_inline]] inline int64_t expand_chunk(EdgeCursor &cursor, const Cut &cut,
                                                       int64_t first, int64_t last,
                                                       int64_t frontier_end);
    // The chunk's draws, checks and record after its location, for a count-based hop with
    // reference times and uniform draws; returns how many of its n located nodes it expanded.
    [[gnu::noinline]] int64_t draw_uniform_chunk(EdgeCursor &cursor, const Cut &cut, int64_t n);
    // Appends k distinct positions of [start, start + degree), drawn by Floyd's algorithm, to
    // `positions`. The plain loop's only consumer of the generator.
    void choose_positions(int64_t start, int64_t degree, int64_t k,
                          std::vector<int64_t> &positions);

    const SamplerGraph &graph_;
    std::mt19937 *generator_ = nullptr;  // for the running call
    bool uniform_ = false;               // the running call's strategy is uniform draws
    bool uniform_pass_ = false;          // and the pass under way draws so
    // The generator as the uniform pass under way found it, and the draws of its nodes whose
    // drawn neighbours have passed their check: a refused drawn neighbour puts the generator
    // back to where the nodes before its own leave it.
    std::mt19937 pass_start_;
    uint64_t pass_draws_ = 0;
    CallState state_;
};

}  // namespace velmora
