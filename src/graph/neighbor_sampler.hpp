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

#include "graph/edge_type.hpp"
#include "graph/int64_list.hpp"
#include "graph/int64_view.hpp"

namespace velmora {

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

// Whoever makes a call: how it waits for another thread's running call on the same sampler.
class CallWaiter {
public:
    // Locks `call_mutex`, held by another thread's running call. A caller that holds a lock the
    // running call may need (the interpreter lock) lets go of it while it waits.
    virtual void lock_waiting(std::mutex &call_mutex) = 0;

protected:
    ~CallWaiter() = default;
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

// The graph of a sampler as its calls read it, fixed after construction. Type names are
// resolved once, to small integer slots; everything a sample call touches per node or per edge
// is indexed by slot, so the hot loop never hashes a string. The Python-facing order is always
// that of `node_types` and `edge_types`.
struct SamplerGraph {
    struct EdgeSlots {
        size_t key;          // slot of the EdgeTypeKey (shared by triples with the same key)
        size_t source;       // node type slot of the source type
        size_t destination;  // node type slot of the destination type
    };

    // REQUIRES: a colptr and a row view per entry of `edge_types`, a node_time entry per entry
    // of `node_types` (else std::invalid_argument).
    SamplerGraph(std::vector<std::string> node_types, std::vector<EdgeType> edge_types,
                 const GraphArrays &arrays);

    // The type lists, repetitions kept, and the key of every edge type.
    std::vector<std::string> node_types;
    std::vector<EdgeType> edge_types;
    std::vector<std::string> edge_type_keys;
    bool is_temporal = false;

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

    std::vector<Int64View> colptr;     // per key slot; of a repeated key, the last entry's
    std::vector<Int64View> row;        // per key slot
    std::vector<Int64View> node_time;  // per node type slot
    std::vector<bool> has_node_time;   // per node type slot
};

// What a sampler keeps of its calls from one to the next: their memory only (lists and tables
// that would otherwise come back as fresh pages, a page fault each). The call code defines
// what it holds (SampleCall).
class KeptCall {
public:
    virtual ~KeptCall() = default;
};

// A heterogeneous, temporal graph in CSC form (one colptr/row pair per edge type, optional node
// times per node type) and a random engine: the graph store. Nothing here knows Python: the
// binding converts the arguments, and a call (sample_graph and SampleCall, in call/) reads what
// it needs from its caller through a SampleRequest, the graph through graph(), and draws from
// the generator through the Hold it runs under.
class NeighborSampler {
public:
    NeighborSampler(std::vector<std::string> node_types, std::vector<EdgeType> edge_types,
                    GraphArrays arrays, int seed);
    ~NeighborSampler();
    NeighborSampler(const NeighborSampler &) = delete;
    NeighborSampler &operator=(const NeighborSampler &) = delete;

    // What every call holds for its life, sample_graph's and those of other loops (the
    // companion's sampling modes): calls never overlap, a call from inside a running one is
    // refused, and a call from another thread waits (through waiter.lock_waiting). Another
    // loop reads the graph through its own views and takes its randomness from draw_call_key
    // alone.
    class Hold {
    public:
        Hold(NeighborSampler &sampler, CallWaiter &waiter);
        ~Hold();
        Hold(const Hold &) = delete;
        Hold &operator=(const Hold &) = delete;

        // 64 bits from the generator (two of its outputs, the first in the high half).
        uint64_t draw_call_key();

        // The sampler's generator, for the call that holds it: its outputs, in the order the
        // call draws them, are what fixes every sampled neighbour.
        std::mt19937 &generator() { return sampler_.generator; }

        // The last call, kept for its memory only (null before the first), for the call that
        // holds the sampler to reuse.
        std::unique_ptr<KeptCall> &kept_call() { return sampler_.kept_call_; }

        // For a call that a fork hit while the sampler's threads may have been changing its
        // lists and tables: fresh ones replace them, the old ones left as they are.
        void abandon_working_state() noexcept { sampler_.abandon_working_state(); }

    private:
        NeighborSampler &sampler_;
    };

    // REQUIRES: `extra` outlives the sampler, or is unregistered (null) before it goes.
    void set_extra_call_state(ExtraCallState *extra) { extra_call_state = extra; }

    // The graph as calls read it: slots, views and names.
    const SamplerGraph &graph() const { return graph_; }

    // The types in the order of the constructor's lists, and the result slot of every entry
    // (repeated names share one).
    const std::vector<std::string> &node_type_names() const { return graph_.node_types; }
    const std::vector<std::string> &edge_keys() const { return graph_.edge_type_keys; }
    // Each distinct key, to its result slot.
    const std::unordered_map<std::string, size_t> &edge_key_slots() const {
        return graph_.edge_key_index;
    }
    size_t node_result_slot(size_t i) const { return graph_.node_type_slot[i]; }
    size_t edge_result_slot(size_t e) const { return graph_.edge_slots[e].key; }

private:
    // The child side of fork (pthread_atfork handlers): every live sampler is listed so that
    // the child can give up the calls of threads it does not have.
    static void before_fork();
    static void after_fork_in_parent();
    static void after_fork_in_child();
    void abandon_call_of_another_thread();
    void abandon_working_state() noexcept;

    const SamplerGraph graph_;
    std::mt19937 generator;

    // The last call, kept for its memory only; made by the first call.
    std::unique_ptr<KeptCall> kept_call_;

    // Calls on one sampler never overlap: a call made from inside a running one (a callback of
    // an argument) is refused, and a call from another thread waits for the running one.
    std::mutex call_mutex;
    std::atomic<std::thread::id> calling_thread{};
    ExtraCallState *extra_call_state = nullptr;
};

}  // namespace velmora
