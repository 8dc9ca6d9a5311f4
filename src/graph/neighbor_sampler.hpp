#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "call/local_index_map.hpp"
#include "graph/edge_type.hpp"
#include "graph/int64_list.hpp"
#include "graph/int64_view.hpp"

namespace velmora {

// Defined by the sampling code, which alone looks inside them.
struct CallState;
struct EdgeCursor;
struct Cut;
struct HopParameters;
class SampleRequest;
class ParallelPasses;

// The graph arrays of a sampler, per entry of its constructor's lists. Whoever hands them over
// keeps the memory behind every view alive and in place for the sampler's whole life.
struct GraphArrays {
    std::vector<Int64View> colptr;                    // per entry of edge_types
    std::vector<Int64View> row;                       // per entry of edge_types
    std::vector<std::optional<Int64View>> node_time;  // per entry of node_types; none: no times
    // Whether the caller gave node times at all. It decides whether seed times are read, and a
    // node_time dictionary can hold entries that are no node type's times (a key whose str()
    // names a node type but which does not compare equal to that name).
    bool is_temporal = false;
};

// State besides a sampler's own that its calls change (the threaded sampler's passes and edge id
// lists). Its owner registers it with the sampler, so that a forked child leaves it alone as it
// leaves the sampler's own: see NeighborSampler::abandon_working_state.
class ExtraCallState {
public:
    // In a forked child, for a call that a thread of the parent was running: the state is
    // replaced by fresh state, the old one left as it is (its memory leaks), never read or
    // freed. Runs in the child's fork handler: it must not take locks.
    virtual void abandon_in_child() noexcept = 0;

protected:
    ~ExtraCallState() = default;
};

// Position of `name` in `names`, appending it when absent; `index` maps every name of `names`
// to its position. How the sampler numbers its node type and edge type key slots.
size_t slot_of(std::vector<std::string> &names, std::unordered_map<std::string, size_t> &index,
               const std::string &name);

// A heterogeneous, temporal graph in CSC form (one colptr/row pair per edge type, optional node
// times per node type), a random engine, and the containers one sample call fills. Nothing here
// knows Python: the binding converts the arguments, and a call reads what it needs from its
// caller through a SampleRequest.
//
// Type names are resolved once, at construction, to small integer slots; everything a sample
// call touches per node or per edge is indexed by slot, so the hot loop never hashes a string.
// The Python-facing order is always that of `node_types` and `edge_types`.
class NeighborSampler {
public:
    NeighborSampler(std::vector<std::string> node_types, std::vector<EdgeType> edge_types,
                    GraphArrays arrays, int seed);
    ~NeighborSampler();

    // One sample call, seeded from `entity_table`. Everything else the call reads from the
    // request, at the point where it needs it, and a successful call hands the request its
    // results; an exception of the request ends the call and passes through unchanged.
    // With `passes`, every hop's frontier loop is theirs (spread over threads, with the same
    // results). Without them, `edge_ids` (if given) receives, per edge type key slot, the row
    // position of every sampled edge in the order of its sampled rows; the passes are told
    // where to put them by ParallelPasses::configure.
    void sample(SampleRequest &request, const std::string &entity_table,
                ParallelPasses *passes = nullptr, std::vector<Int64List> *edge_ids = nullptr);

    // What every call holds for its life, sample's own and those of other loops (the
    // companion's sampling modes): calls never overlap, a call from inside a running one is
    // refused, and a call from another thread waits (through request.lock_waiting). Another
    // loop reads the graph through its own views and takes its randomness from draw_call_key
    // alone.
    class Hold {
    public:
        Hold(NeighborSampler &sampler, SampleRequest &request);
        ~Hold();
        Hold(const Hold &) = delete;
        Hold &operator=(const Hold &) = delete;

        // 64 bits from the generator (two of its outputs, the first in the high half).
        uint64_t draw_call_key();

    private:
        NeighborSampler &sampler_;
    };

    // REQUIRES: `extra` outlives the sampler, or is unregistered (null) before it goes.
    void set_extra_call_state(ExtraCallState *extra) { extra_call_state = extra; }

    // The types in the order of the constructor's lists, and the result slot of every entry
    // (repeated names share one).
    const std::vector<std::string> &node_type_names() const { return node_types; }
    const std::vector<std::string> &edge_keys() const { return edge_type_keys; }
    // Each distinct key, to its result slot.
    const std::unordered_map<std::string, size_t> &edge_key_slots() const { return edge_key_index; }
    size_t node_result_slot(size_t i) const { return node_type_slot[i]; }
    size_t edge_result_slot(size_t e) const { return edge_slots[e].key; }

private:
    friend class ParallelPasses;

    struct EdgeSlots {
        size_t key;          // slot of the EdgeTypeKey (shared by triples with the same key)
        size_t source;       // node type slot of the source type
        size_t destination;  // node type slot of the destination type
    };

    class CallGuard;

    // The child side of fork (pthread_atfork handlers): every live sampler is listed so that
    // the child can give up the calls of threads it does not have.
    static void before_fork();
    static void after_fork_in_parent();
    static void after_fork_in_child();
    void abandon_call_of_another_thread();
    void abandon_working_state() noexcept;

    void reset_scratch();
    void release_scratch();
    void place_seeds(CallState &state, size_t entity_slot, SampleRequest &request) const;
    // Records the sizes of the edge results for the next call, and hands the results over.
    void deliver_results(SampleRequest &request, CallState &state, bool in_lent_room);
    void expand_edge_type(CallState &state, size_t edge, const HopParameters &parameters);
    // The frontier loop, a chunk [first, last) at a time: located ahead and then recorded. It
    // returns how many of its nodes it expanded, stopping before a node that a check refuses,
    // and raises that node's error when it is the chunk's first. Always inlined into the
    // frontier loop (sample.cpp alone calls it), so that the loop is compiled alike in every
    // module that links the engine.
    [[gnu::always_inline]] inline int64_t expand_chunk(EdgeCursor &cursor, const Cut &cut,
                                                       CallState &state, int64_t first,
                                                       int64_t last, int64_t frontier_end);
    // Appends k distinct positions of [start, start + degree), drawn by Floyd's algorithm, to
    // `positions`. The only consumer of `generator`.
    void choose_positions(CallState &state, int64_t start, int64_t degree, int64_t k,
                          std::vector<int64_t> &positions);

    // The graph, fixed after construction.
    std::vector<std::string> node_types;
    std::vector<EdgeType> edge_types;
    std::vector<std::string> edge_type_keys;
    bool is_temporal = false;
    std::mt19937 generator;

    // Slots. Node type slots [0, registered_types) are the distinct names of `node_types`;
    // after them come source types of edge types that `node_types` does not name: their
    // neighbours are de-duplicated and recorded as edges but never reach a frontier or a result.
    std::vector<std::string> type_names;
    size_t registered_types = 0;
    std::vector<size_t> node_type_slot;  // per entry of node_types
    std::vector<EdgeSlots> edge_slots;   // per entry of edge_types
    std::vector<bool> destination_registered;
    size_t key_count = 0;
    // Name lookups of construction and of every call, so that neither grows with the square of
    // the number of types: each registered node type name to its slot, each key to its slot.
    std::unordered_map<std::string, size_t> node_type_index;
    std::unordered_map<std::string, size_t> edge_key_index;

    std::vector<Int64View> colptr;     // per key slot
    std::vector<Int64View> row;        // per key slot
    std::vector<Int64View> node_time;  // per node type slot
    std::vector<bool> has_node_time;   // per node type slot

    // Per-call result containers, indexed by slot; empty between calls. The sampled nodes and
    // their batches are the working state's node lists (CallState::local_nodes).
    std::vector<Int64List> num_sampled_nodes;
    std::vector<Int64List> num_sampled_edges;
    std::vector<Int64List> sampled_cols;
    std::vector<Int64List> sampled_rows;

    // The working state of a call, kept from call to call for its memory only. Made by the
    // first call, and deleted by the deleter that call gave it, which knows its type.
    std::unique_ptr<CallState, void (*)(CallState *)> call_state{nullptr, nullptr};

    // Calls on one sampler never overlap: a call made from inside a running one (a callback of
    // an argument) is refused, and a call from another thread waits for the running one.
    std::mutex call_mutex;
    std::atomic<std::thread::id> calling_thread{};
    ExtraCallState *extra_call_state = nullptr;
};

}  // namespace velmora
