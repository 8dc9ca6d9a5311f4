#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "modes/mode_graph.hpp"
#include "modes/neighbor_pick.hpp"
#include "modes/node_table.hpp"
#include "sampler/int64_list.hpp"
#include "sampler/local_index_map.hpp"
#include "sampler/neighbor_sampler.hpp"
#include "sampling/parallel_passes.hpp"
#include "sampling/sample_request.hpp"

namespace velmora {

// The options of one call of the sampling modes.
struct ModeOptions {
    // true: a subgraph per seed (nodes de-duplicated per seed); false: one subgraph shared by
    // every seed of the call, each node once, numbered in the order first reached.
    bool disjoint = true;
    // k independent draws per node instead of k distinct neighbours.
    bool replace = false;
    TemporalStrategy strategy = TemporalStrategy::kLast;
};

// One sample call of the sampling modes: a call object of its own, which reads the graph
// through a ModeGraph and its arguments through a SampleRequest (in the order and with the
// checks that SampleRequest describes), and holds the sampler (NeighborSampler::Hold) for its
// life, taking the generator's two outputs once its seeds are placed.
//
// Where each step lives: setup (the edge type pass, the seeds and their times) in setup() and
// place_seeds(); the hop loop in run(); one pass (a hop of one edge type) in expand(): its
// cut and pick, a chunk of frontier nodes at a time, by pick_chunk<Policy> on any number of
// threads (every node draws from its own stream, DrawStream, so the split cannot change a
// draw), then its record, in frontier order on the calling thread, by record_chunk, the one
// routine that numbers nodes and writes edges. A failing pass raises the error of its first
// refused node in frontier order, whatever the split.
class ModeCall {
public:
    // `threads`: whose threads a pass may use (null: the calling thread alone); `edge_ids`:
    // where the row position of every sampled edge goes, per key slot (null: not kept).
    ModeCall(const ModeGraph &graph, ModeOptions options, ParallelPasses *threads,
             std::vector<Int64List> *edge_ids);
    ~ModeCall();
    ModeCall(const ModeCall &) = delete;
    ModeCall &operator=(const ModeCall &) = delete;

    // The call, from the hold of the sampler to the request's delivery.
    void run(NeighborSampler &sampler, SampleRequest &request, const std::string &entity_table);

    struct Pass;
    struct Chunk;

private:
    size_t setup(SampleRequest &request, const std::string &entity_table);
    void place_seeds(SampleRequest &request, size_t entity_slot);
    void run_hops(SampleRequest &request);
    void expand(size_t edge, const HopParameters &parameters, uint64_t hop);
    void pick_all(const Pass &pass);
    std::pair<int64_t, int64_t> cut_of(const Pass &pass, NodeRef node, int64_t start,
                                       int64_t stop) const;
    template <typename Policy>
    void pick_chunk(const Pass &pass, Chunk &chunk, int64_t first, int64_t last);
    void record_chunk(const Pass &pass, const Chunk &chunk, int64_t first);
    void end_hop();

    const ModeGraph &graph_;
    ModeOptions options_;
    ParallelPasses *threads_;
    std::vector<Int64List> *edge_ids_;
    uint64_t call_key_ = 0;
    uint64_t num_hops_ = 0;
    bool use_threads_ = false;
    bool stops_ = false;

    std::vector<NodeList> nodes_;                               // per node type slot
    std::vector<NodeTable> tables_;                             // per node type slot
    std::vector<std::pair<int64_t, int64_t>> frontier_ranges_;  // per registered slot
    std::vector<int64_t> seed_times_;                           // by batch; empty: none
    std::vector<Int64List> num_sampled_nodes_;                  // per registered slot
    std::vector<Int64List> num_sampled_edges_;                  // per key slot
    std::vector<Int64List> sampled_rows_;                       // per key slot
    std::vector<Int64List> sampled_cols_;                       // per key slot
    std::vector<std::unique_ptr<Chunk>> chunks_;
};

}  // namespace velmora
