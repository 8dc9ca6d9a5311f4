#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "call/local_index_map.hpp"
#include "call/sample_request.hpp"
#include "graph/int64_list.hpp"
#include "graph/int64_view.hpp"
#include "graph/neighbor_sampler.hpp"
#include "modes/mode_graph.hpp"
#include "modes/neighbor_pick.hpp"
#include "threads/parallel_passes.hpp"

namespace velmora {

// The options of one call of the sampling modes.
struct ModeOptions {
    // true: a subgraph per seed (nodes de-duplicated per seed); false: one subgraph shared by
    // every seed of the call, each node once, numbered in the order first reached.
    bool disjoint = true;
    // k independent draws per node instead of k distinct neighbours.
    bool replace = false;
    TemporalStrategy strategy = TemporalStrategy::kLast;
    // With disjoint false: the edges returned are every edge of the graph between the nodes
    // sampled, not the edges sampled.
    bool induced = false;
};

// The seeds of one further node type of a shared call (disjoint false, no seed times), placed
// after the entity table's: `slot` is a registered node type slot other than the entity
// table's, and no two entries share one (the binding checks both); `nodes` stays valid for the
// call.
struct MoreSeeds {
    size_t slot;
    Int64View nodes;
};

// The working state of the calls of the sampling modes: its contents live for one call, its
// memory is kept from call to call by its owner (memory given back at the end of a call comes
// back as fresh pages, a page fault each, in the next), and let go of when it is far larger
// than what the last call used.
struct ModeState {
    struct Chunk;
    ModeState();
    ~ModeState();
    ModeState(const ModeState &) = delete;
    ModeState &operator=(const ModeState &) = delete;

    // Empty lists over `num_slots` node type slots, `registered` of them named by node_types,
    // and `key_count` edge type keys.
    void begin(size_t num_slots, size_t registered, size_t key_count);
    // At the end of a call, successful or not.
    void end();
    // The bytes kept for the next call.
    size_t kept_bytes() const;

    std::vector<NodeList> nodes;                               // per node type slot
    std::vector<LocalIndexMap> maps;                           // per node type slot
    LocalIndexArena arena;                                     // the maps' tables
    std::vector<std::pair<int64_t, int64_t>> frontier_ranges;  // per registered slot
    std::vector<int64_t> seed_times;                           // by batch; empty: none
    std::vector<Int64List> num_sampled_nodes;                  // per registered slot
    std::vector<Int64List> num_sampled_edges;                  // per key slot
    std::vector<Int64List> sampled_rows;                       // per key slot
    std::vector<Int64List> sampled_cols;                       // per key slot
    std::vector<std::unique_ptr<Chunk>> chunks;
    size_t chunks_used = 0;  // by the current call's largest pass
    uint64_t passes = 0;     // the passes that have run on this state, in every call
};

// One sample call of the sampling modes: a call object of its own, which reads the graph
// through a ModeGraph and its arguments through a SampleRequest (in the order and with the
// checks that SampleRequest describes), and holds the sampler (NeighborSampler::Hold) for its
// life, taking the generator's two outputs once its seeds are placed.
//
// Where each step lives: setup (the edge type pass, the seeds and their times) in setup() and
// place_seeds(); the hop loop in run(); one pass (a hop of one edge type) in expand(): its
// cut and pick, a chunk of frontier nodes at a time, by pick_chunk<Policy> (chunk_pick.hpp)
// on any number of threads (every node draws from its own stream, DrawStream, so the split cannot
// change a draw), then its record, in frontier order on one thread, by record_chunk, the one
// routine that numbers nodes and writes edges: on the calling thread alone, each chunk as soon
// as it is picked (record_as_picked); on threads, in a pass from one node type to another,
// chunk by chunk as their picks complete (pick_and_record), and after the picks in a pass from
// a type to itself; the
// edges of an induced subgraph, after the hops, in induce() (mode_induce.cpp). A failing pass
// raises the error of its first refused node in frontier order, whatever the split.
class ModeCall {
public:
    // `threads`: whose threads a pass may use (null: the calling thread alone); `edge_ids`:
    // where the row position of every sampled edge goes, per key slot (null: not kept).
    ModeCall(const ModeGraph &graph, ModeState &state, ModeOptions options, ParallelPasses *threads,
             std::vector<Int64List> *edge_ids);
    ~ModeCall();
    ModeCall(const ModeCall &) = delete;
    ModeCall &operator=(const ModeCall &) = delete;

    // The call, from the hold of the sampler to the request's delivery. `more_seeds`: seeds of
    // further node types, each type's numbered first in its type and expanded from hop 0 with
    // the entity table's; needs options.disjoint false.
    void run(NeighborSampler &sampler, SampleRequest &request, const std::string &entity_table,
             const std::vector<MoreSeeds> &more_seeds = {});

    struct Pass;
    using Chunk = ModeState::Chunk;

private:
    size_t setup(SampleRequest &request, const std::string &entity_table);
    void place_seeds(SampleRequest &request, size_t entity_slot);
    int64_t place_more_seeds(const std::vector<MoreSeeds> &more_seeds, int64_t first_position);
    void refuse_weighted_latest() const;
    void run_hops(SampleRequest &request);
    void expand(size_t edge, const HopParameters &parameters, uint64_t hop);
    void check_draw_count(const Pass &pass) const;
    bool pick_all(const Pass &pass);
    template <typename Task>
    std::exception_ptr record_as_picked(const Pass &pass, size_t picked, size_t num_chunks,
                                        const Task &task);
    template <typename Task>
    std::exception_ptr pick_and_record(const Pass &pass, size_t num_chunks, const Task &task);
    void record_chunk(const Pass &pass, const Chunk &chunk, int64_t first);
    void end_hop();
    void induce();
    void induce_edge_type(const ModeEdge &edge);

    const ModeGraph &graph_;
    ModeOptions options_;
    ParallelPasses *threads_;
    std::vector<Int64List> *edge_ids_;
    uint64_t call_key_ = 0;
    uint64_t num_hops_ = 0;
    std::vector<bool> windows_;  // per edge type entry: whether it samples by time window
    bool use_threads_ = false;
    bool stops_ = false;

    ModeState &state_;
};

}  // namespace velmora
