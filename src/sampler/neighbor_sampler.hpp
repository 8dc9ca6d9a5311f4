#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "sampler/edge_type.hpp"
#include "sampler/int64_list.hpp"
#include "sampler/int64_view.hpp"
#include "sampler/local_index_map.hpp"

namespace velmora {

namespace py = pybind11;

struct CallState;
struct EdgeCursor;
struct Cut;

// A heterogeneous, temporal graph in CSC form (one colptr/row pair per edge type, optional node
// times per node type), a random engine, and the containers one sample call fills.
//
// Type names are resolved once, at construction, to small integer slots; everything a sample
// call touches per node or per edge is indexed by slot, so the hot loop never hashes a string.
// The Python-facing order is always that of `node_types` and `edge_types`.
class NeighborSampler {
public:
    using SampleResult = std::tuple<py::dict, py::dict, py::dict, py::dict, py::dict, py::dict>;

    NeighborSampler(std::vector<std::string> node_types, std::vector<EdgeType> edge_types,
                    const py::dict &colptr, const py::dict &row, const py::dict &node_time,
                    int seed);
    ~NeighborSampler();

    SampleResult sample(const py::dict &num_neighbors, const py::dict &sampling_time_offsets,
                        const std::string &entity_table, const py::array &seed_node,
                        const py::array &seed_time);

private:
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

    // Per edge type of the call: how this hop's neighbourhoods are cut.
    struct HopParameters;

    void reset_scratch();
    void release_scratch();
    void place_seeds(CallState &state, size_t entity_slot, const py::array &seed_node,
                     const py::array &seed_time) const;
    HopParameters read_hop_parameters(const py::dict &num_neighbors,
                                      const py::dict &sampling_time_offsets, const py::str &key,
                                      size_t edge, uint64_t hop, uint64_t num_hops) const;
    void expand_edge_type(CallState &state, size_t edge, const HopParameters &parameters);
    // The frontier loop: node i alone, the reference for every check and its order; and a chunk
    // [first, last) located ahead and then recorded, returning how many of its nodes it expanded
    // (it stops before a node that a check would refuse).
    void expand_node(EdgeCursor &cursor, const Cut &cut, CallState &state, int64_t i);
    int64_t expand_chunk(EdgeCursor &cursor, const Cut &cut, CallState &state, int64_t first,
                         int64_t last, int64_t frontier_end);
    // Takes every position of [start, end) or, for 0 <= k < end - start, k distinct positions
    // drawn by Floyd's algorithm, and records one edge per position taken. Together with
    // choose_positions, the only consumer of `generator`.
    void draw_neighbors(EdgeCursor &cursor, CallState &state, NodeRef frontier, int64_t dst_local,
                        int64_t start, int64_t end, int64_t k);
    void choose_positions(CallState &state, int64_t start, int64_t degree, int64_t k,
                          std::vector<int64_t> &positions);
    SampleResult assemble_results();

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

    std::vector<Int64View> colptr;              // per key slot
    std::vector<Int64View> row;                 // per key slot
    std::vector<Int64View> node_time;           // per node type slot
    std::vector<bool> has_node_time;            // per node type slot

    // Per-call result containers, indexed by slot; empty between calls. The sampled nodes and
    // their batches are the working state's node lists (CallState::local_nodes).
    std::vector<Int64List> num_sampled_nodes;
    std::vector<Int64List> num_sampled_edges;
    std::vector<Int64List> sampled_cols;
    std::vector<Int64List> sampled_rows;

    // The working state of a call, kept from call to call for its memory only.
    std::unique_ptr<CallState> call_state;
    // Per edge type of the running call: the fan-out list that setup read from num_neighbors
    // when it is a list or tuple of plain ints, which a hop then reads one entry of instead of
    // converting it whole (a call of H hops would otherwise cost H^2); null otherwise.
    std::vector<py::object> plain_fan_out_lists;

    // Calls on one sampler never overlap: a call made from inside a running one (a callback of
    // an argument) is refused, and a call from another thread waits for the running one.
    std::mutex call_mutex;
    std::atomic<std::thread::id> calling_thread{};
};

}  // namespace velmora
