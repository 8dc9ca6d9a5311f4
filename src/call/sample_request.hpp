#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "call/local_index_map.hpp"
#include "graph/int64_list.hpp"
#include "graph/int64_view.hpp"
#include "graph/neighbor_sampler.hpp"

namespace velmora {

// What one hop reads from the request for one edge type, before its frontier loop.
struct HopParameters {
    bool is_window = false;
    int64_t fan_out = 0;                  // count-based
    std::optional<int64_t> start_offset;  // window; none: no lower bound
    int64_t end_offset = 0;               // window
};

// How setup sees one edge type of the call: count-based or window, and the size of its table.
struct EdgeTypeRequest {
    bool is_window = false;
    uint64_t num_rows = 0;    // entries of its fan-out list, or rows of its window table
    int64_t num_columns = 0;  // window table: entries per row
};

// The lengths of seed_node and seed_time.
struct SeedLengths {
    int64_t nodes = 0;
    int64_t times = 0;
};

// The seeds as a call places them, and the length of seed_time at that point.
struct Seeds {
    Int64View nodes;
    int64_t num_times = 0;
};

// The results of a successful call, lent to its request before the call lets go of them: by
// node type slot for the first three, by edge type key slot for the others
// (NeighborSampler::node_result_slot and edge_result_slot give the slot of each type).
struct SampleResults {
    const std::vector<Int64List> &num_sampled_nodes;  // the seeds, then one count per hop
    // Every node reached, in local-index order (seeds first): its batch and its global id.
    const std::vector<NodeList> &nodes;
    const std::vector<Int64List> &num_sampled_edges;  // one count per hop
    // The local indices at both ends of every edge, in sampling order. The request may empty
    // each list as it copies it, so that a list and its copy are held for one list at a time.
    std::vector<Int64List> &sampled_cols;
    std::vector<Int64List> &sampled_rows;
    // True when the nodes and edges were written in the room the request lent
    // (lend_result_room): the node and edge lists above are then empty, the counts are not.
    bool in_lent_room = false;
};

// The sizes of a call's results, known before they are written: the nodes of every node type
// slot, the edges of every edge type key slot.
struct ResultSizes {
    const std::vector<int64_t> &nodes;
    const std::vector<int64_t> &edges;
};

// Room for a call's results, lent by its request, which the call fills in place of its own
// lists: per node type slot, the global id and the batch of every node, in local-index order;
// per edge type key slot, the local indices at both ends of every edge and, when the call keeps
// them, the edge ids. Each array has room for the items that ResultSizes gives, and stays
// valid until the call ends.
struct ResultRoom {
    std::vector<int64_t *> node_ids;
    std::vector<int64_t *> node_batches;
    std::vector<int64_t *> rows;
    std::vector<int64_t *> cols;
    std::vector<int64_t *> edge_ids;  // empty when the call keeps none
};

// The arguments of one sample call besides the entity table, as the call reads them: each at
// the point where the call needs it, so that a caller whose arguments are Python objects (whose
// lookups run Python code, which can change what a later read sees) is read in one fixed order.
// The call asks, in this order and never again after an exception:
//   lock_waiting          only when another thread's call on the sampler is running;
//   check_arguments       once;
//   edge_type(e)          for every edge type e, in order;
//   seeds                 once; seed_times at most once after it;
//   hop_reads_run_no_code at most once, before the first hop_parameters;
//   hop_parameters(e, ...) for every hop, for every edge type e, in order;
//   lend_result_room      at most once, once every read is done;
//   deliver               once, at the end of a call that succeeds.
// Besides, when stops_on_request says so (asked once, as the call starts, and reading nothing
// of the caller's), check_stop at any point of the call, from the calling thread (see
// CallStop).
// An exception thrown by any of them ends the call and passes through unchanged. Views handed
// out stay valid until the call ends.
// (lock_waiting is CallWaiter's: the sampler's Hold asks it.)
class SampleRequest : public CallWaiter {
public:
    // The checks that come before anything else, so that a call refused here changes nothing.
    virtual SeedLengths check_arguments() = 0;

    // Whether edge type `edge` is count-based or sampled by time windows, and its table's size.
    virtual EdgeTypeRequest edge_type(size_t edge) = 0;

    // The seed nodes, read where they are placed (checked again by a caller whose arrays may
    // have changed since check_arguments), and the seeds' reference times.
    virtual Seeds seeds() = 0;
    virtual Int64View seed_times() = 0;

    // What hop `hop` of `num_hops` reads for edge type `edge`.
    virtual HopParameters hop_parameters(size_t edge, uint64_t hop, uint64_t num_hops) = 0;

    // The results of the call; the request copies what it keeps.
    virtual void deliver(SampleResults &results) = 0;

    // Asked once, before the first hop_parameters: whether reading them runs none of the
    // caller's code (plain dicts, lists, ints and arrays), so that a call may read them all
    // before its first pass without any difference that the caller could see.
    virtual bool hop_reads_run_no_code() { return false; }

    // Asked by a call that knows the sizes of its results before it writes them (a threaded
    // call whose passes draw nothing): whether the request lends room for them, filled in
    // `room`, so that they are written once, where the request wants them, instead of into the
    // call's lists and then copied.
    virtual bool lend_result_room(const ResultSizes & /*sizes*/, ResultRoom & /*room*/) {
        return false;
    }

    // Whether the call asks check_stop while it runs; the module's calls never do.
    virtual bool stops_on_request() { return false; }
    // Asked from time to time while the call runs, on its calling thread: an exception thrown
    // here stops the call as soon as its threads can, and passes through unchanged.
    virtual void check_stop() {}

protected:
    ~SampleRequest() = default;
};

}  // namespace velmora
