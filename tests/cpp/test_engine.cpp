// The engine driven from C++ alone, with no Python anywhere: the cycle and shop graphs of
// tests/conftest.py, sampled through a request of plain values, with the arrays that
// tests/test_sample.py works out by hand. Also what the engine itself guarantees to any caller:
// the order in which a call asks its request, the first error of a failing call and the
// generator's position after it, exceptions of the request passing through, and a call made
// from inside a running one being refused; and the thread pool running every task of every
// pass exactly once. (The structures a call is built of have their own program,
// test_structures.cpp.)
//
// `test_engine CASE` runs one case (CTest runs each as a test of its own), `test_engine` all of
// them. Exit status 0 when every check holds; each failed check prints its line.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "call/call_stop.hpp"
#include "call/errors.hpp"
#include "call/sample_call.hpp"
#include "call/sample_request.hpp"
#include "graph/neighbor_sampler.hpp"
#include "threads/parallel_passes.hpp"
#include "threads/thread_pool.hpp"

#include "checks.hpp"

namespace {

using velmora::EdgeType;
using velmora::Int64List;
using velmora::Int64View;
using velmora::NeighborSampler;
using List = std::vector<int64_t>;

// The message of the std::runtime_error that `call` throws, or "" when it throws none.
std::string runtime_error_of(const std::function<void()> &call) {
    try {
        call();
    } catch (const std::runtime_error &error) {
        return error.what();
    }
    return "";
}

// ---------------------------------------------------------------------------------------------
// Graphs: the lists of a constructor call, kept alive for as long as the samplers that read them.

struct Graph {
    std::vector<std::string> node_types;
    std::vector<EdgeType> edge_types;
    std::vector<List> colptr;                    // per edge type
    std::vector<List> row;                       // per edge type
    std::vector<std::optional<List>> node_time;  // per node type

    std::unique_ptr<NeighborSampler> sampler(int seed = 123) const {
        velmora::GraphArrays arrays;
        for (size_t e = 0; e < edge_types.size(); ++e) {
            arrays.colptr.push_back(view(colptr[e]));
            arrays.row.push_back(view(row[e]));
        }
        for (const std::optional<List> &times : node_time) {
            arrays.node_time.push_back(times ? std::optional<Int64View>(view(*times))
                                             : std::nullopt);
            arrays.is_temporal = arrays.is_temporal || times.has_value();
        }
        return std::make_unique<NeighborSampler>(node_types, edge_types, std::move(arrays), seed);
    }

    static Int64View view(const List &values) {
        return Int64View(values.data(), static_cast<int64_t>(values.size()));
    }
};

// Six nodes of type "n" on a ring; the in-neighbours of v are its predecessor and successor.
const Graph &cycle_graph() {
    static const Graph graph{{"n"},
                             {{"n", "next", "n"}},
                             {{0, 2, 4, 6, 8, 10, 12}},
                             {{5, 1, 0, 2, 1, 3, 2, 4, 3, 5, 4, 0}},
                             {std::nullopt}};
    return graph;
}

// Customers (times 5, 6, 8), transactions (times 1, 4, 7, 2, 5, 9) and untimed products.
const Graph &shop_graph() {
    static const Graph graph{
        {"customer", "transaction", "product"},
        {{"transaction", "made_by", "customer"},
         {"customer", "makes", "transaction"},
         {"product", "in", "transaction"},
         {"transaction", "of", "product"}},
        {{0, 3, 5, 6}, {0, 1, 2, 3, 4, 5, 6}, {0, 1, 3, 4, 5, 7, 9}, {0, 3, 6, 9}},
        {{0, 1, 2, 3, 4, 5},
         {0, 0, 0, 1, 1, 2},
         {0, 1, 2, 0, 2, 1, 1, 0, 2},
         {0, 2, 5, 1, 4, 4, 3, 1, 5}},
        {List{5, 6, 8}, List{1, 4, 7, 2, 5, 9}, std::nullopt}};
    return graph;
}

// ---------------------------------------------------------------------------------------------
// A request of plain values, which records what the call asked of it and in which order.

// The result lists of a call as the request copied them, by slot.
struct SampleResult {
    std::vector<Int64List> num_sampled_nodes, sampled_batch, sampled_nodes;
    std::vector<Int64List> num_sampled_edges, sampled_cols, sampled_rows;
};

struct Window {
    std::optional<int64_t> start;  // none: no lower bound
    int64_t end;
};

// Per edge type, a fan-out list or, when there is none, a window table.
struct EdgeTypeArguments {
    std::optional<List> fan_outs;
    std::vector<Window> windows;
};

class FixedRequest final : public velmora::SampleRequest {
public:
    FixedRequest(const NeighborSampler &sampler, std::vector<EdgeTypeArguments> edge_types,
                 List seeds, List seed_times)
        : keys_(sampler.edge_keys()),
          edge_types_(std::move(edge_types)),
          seeds_(std::move(seeds)),
          seed_times_(std::move(seed_times)) {}

    // Runs at the start of every hop_parameters, before it answers.
    std::function<void(size_t edge, uint64_t hop)> on_hop;
    // What hop_reads_run_no_code answers: true lets a threaded call read every hop ahead.
    bool plain_reads = false;
    // Whether the request lends room for the results when asked.
    bool lends_room = false;
    // When set, the call asks it from time to time whether to stop (an exception stops it).
    std::function<void()> on_check_stop;
    std::vector<std::string> asked;
    SampleResult result;

    void lock_waiting(std::mutex &call_mutex) override {
        asked.push_back("lock_waiting");
        call_mutex.lock();
    }
    velmora::SeedLengths check_arguments() override {
        asked.push_back("check_arguments");
        return {size(seeds_), size(seed_times_)};
    }
    velmora::EdgeTypeRequest edge_type(size_t edge) override {
        asked.push_back("edge_type " + keys_[edge]);
        const EdgeTypeArguments &arguments = edge_types_[edge];
        if (arguments.fan_outs) {
            return {false, static_cast<uint64_t>(arguments.fan_outs->size()), 0};
        }
        return {true, static_cast<uint64_t>(arguments.windows.size()), 2};
    }
    velmora::Seeds seeds() override {
        asked.push_back("seeds");
        return {Graph::view(seeds_), size(seed_times_)};
    }
    Int64View seed_times() override {
        asked.push_back("seed_times");
        return Graph::view(seed_times_);
    }
    bool hop_reads_run_no_code() override { return plain_reads; }
    bool stops_on_request() override { return static_cast<bool>(on_check_stop); }
    void check_stop() override { on_check_stop(); }
    velmora::HopParameters hop_parameters(size_t edge, uint64_t hop, uint64_t num_hops) override {
        asked.push_back("hop " + std::to_string(hop) + " " + keys_[edge]);
        if (on_hop) {
            on_hop(edge, hop);
        }
        const EdgeTypeArguments &arguments = edge_types_[edge];
        velmora::HopParameters parameters;
        if (arguments.fan_outs) {
            const List &fan_outs = *arguments.fan_outs;
            if (hop >= fan_outs.size()) {
                velmora::throw_fan_out_too_short(keys_[edge], size(fan_outs), num_hops);
            }
            parameters.fan_out = fan_outs[hop];
            return parameters;
        }
        parameters.is_window = true;
        parameters.start_offset = arguments.windows[hop].start;
        parameters.end_offset = arguments.windows[hop].end;
        return parameters;
    }
    bool lend_result_room(const velmora::ResultSizes &sizes, velmora::ResultRoom &room) override {
        asked.push_back("lend_result_room");
        if (!lends_room) {
            return false;
        }
        // Filled with a mark, so that an item the call leaves unwritten shows.
        const auto lend = [](int64_t n, std::vector<Int64List> &lists, std::vector<int64_t *> &to) {
            lists.emplace_back(static_cast<size_t>(n), int64_t{-7});
            to.push_back(lists.back().data());
        };
        room_ = SampleResult{};
        for (const int64_t n : sizes.nodes) {
            lend(n, room_.sampled_nodes, room.node_ids);
            lend(n, room_.sampled_batch, room.node_batches);
        }
        for (const int64_t n : sizes.edges) {
            lend(n, room_.sampled_rows, room.rows);
            lend(n, room_.sampled_cols, room.cols);
        }
        return true;
    }
    void deliver(velmora::SampleResults &results) override {
        asked.push_back("deliver");
        result = SampleResult{};
        if (results.in_lent_room) {
            result = std::move(room_);
            result.num_sampled_nodes = results.num_sampled_nodes;
            result.num_sampled_edges = results.num_sampled_edges;
            return;
        }
        result.num_sampled_nodes = results.num_sampled_nodes;
        for (const velmora::NodeList &nodes : results.nodes) {
            Int64List &batch = result.sampled_batch.emplace_back();
            Int64List &ids = result.sampled_nodes.emplace_back();
            for (const velmora::NodeRef &node : nodes) {
                batch.push_back(node.batch);
                ids.push_back(node.node);
            }
        }
        result.num_sampled_edges = results.num_sampled_edges;
        result.sampled_cols = results.sampled_cols;
        result.sampled_rows = results.sampled_rows;
    }

private:
    static int64_t size(const List &values) { return static_cast<int64_t>(values.size()); }

    const std::vector<std::string> &keys_;
    std::vector<EdgeTypeArguments> edge_types_;
    List seeds_;
    List seed_times_;
    SampleResult room_;  // lent by lend_result_room
};

// ---------------------------------------------------------------------------------------------
// Results by name, in the order of the constructor's lists.

using Part = std::vector<std::pair<std::string, List>>;

struct Expected {
    Part rows, cols, nodes, batch, num_nodes, num_edges;
};

bool same_result(const NeighborSampler &sampler, const SampleResult &result,
                 const Expected &expected) {
    Part rows, cols, nodes, batch, num_nodes, num_edges;
    const auto list = [](const velmora::Int64List &values) {
        return List(values.begin(), values.end());
    };
    for (size_t i = 0; i < sampler.node_type_names().size(); ++i) {
        const std::string &name = sampler.node_type_names()[i];
        const size_t slot = sampler.node_result_slot(i);
        nodes.emplace_back(name, list(result.sampled_nodes[slot]));
        batch.emplace_back(name, list(result.sampled_batch[slot]));
        num_nodes.emplace_back(name, list(result.num_sampled_nodes[slot]));
    }
    for (size_t e = 0; e < sampler.edge_keys().size(); ++e) {
        const std::string &key = sampler.edge_keys()[e];
        const size_t slot = sampler.edge_result_slot(e);
        rows.emplace_back(key, list(result.sampled_rows[slot]));
        cols.emplace_back(key, list(result.sampled_cols[slot]));
        num_edges.emplace_back(key, list(result.num_sampled_edges[slot]));
    }
    return rows == expected.rows && cols == expected.cols && nodes == expected.nodes &&
           batch == expected.batch && num_nodes == expected.num_nodes &&
           num_edges == expected.num_edges;
}

SampleResult sample_cycle(NeighborSampler &sampler, List fan_outs, List seeds) {
    FixedRequest request(sampler, {{std::move(fan_outs), {}}}, std::move(seeds), {});
    velmora::sample_graph(sampler, request, "n");
    return request.result;
}

// ---------------------------------------------------------------------------------------------
// The graph as calls read it: slots, views and names.

// A repeated node type shares its slot and keeps the first entry's times when the second has
// none; a source type that node_types does not name gets a slot after the named ones, a
// destination it does not name none; a repeated edge type key shares its slot, whose views are
// its last entry's.
void graph_slots() {
    const Graph graph{{"a", "b", "a"},
                      {{"c", "r", "a"}, {"a", "s", "b"}, {"c", "r", "a"}, {"a", "t", "d"}},
                      {{0, 1, 1}, {0, 0, 1}, {0, 0, 1}, {0, 1, 1}},
                      {{0}, {1}, {0}, {1}},
                      {List{3, 4}, std::nullopt, std::nullopt}};
    const std::unique_ptr<NeighborSampler> sampler = graph.sampler();
    const velmora::SamplerGraph &view = sampler->graph();
    CHECK((view.type_names == std::vector<std::string>{"a", "b", "c"}));
    CHECK(view.registered_types == 2);
    CHECK((view.node_type_slot == std::vector<size_t>{0, 1, 0}));
    CHECK(view.key_count == 3);
    CHECK((view.edge_type_keys ==
           std::vector<std::string>{"c__r__a", "a__s__b", "c__r__a", "a__t__d"}));
    const auto slots_are = [&view](size_t e, size_t key, size_t source, size_t destination) {
        const velmora::SamplerGraph::EdgeSlots &slots = view.edge_slots[e];
        return slots.key == key && slots.source == source && slots.destination == destination;
    };
    CHECK(slots_are(0, 0, 2, 0));
    CHECK(slots_are(1, 1, 0, 1));
    CHECK(slots_are(2, 0, 2, 0));
    CHECK(slots_are(3, 2, 0, 0));  // "d" is no registered type: its frontier never exists
    CHECK((view.destination_registered == std::vector<bool>{true, true, true, false}));
    CHECK(view.colptr[0].data() == graph.colptr[2].data());  // the repeated key's last entry
    CHECK(view.row[0].data() == graph.row[2].data());
    CHECK(view.colptr[2].data() == graph.colptr[3].data());
    CHECK((view.has_node_time == std::vector<bool>{true, false, false}));
    CHECK(view.node_time[0].data() == graph.node_time[0]->data());
    CHECK(view.is_temporal);
    CHECK(sampler->node_result_slot(2) == 0 && sampler->edge_result_slot(2) == 0);
}

// ---------------------------------------------------------------------------------------------
// The checks.

// Two hops from node 0 taking every in-neighbour: 0 reaches 5 and 1; 5 reaches 4 and 0 (the
// seed itself: an edge to local index 0, no new node); 1 reaches 0 and 2.
const Expected kCycleTwoHopsFrom0{{{"n__next__n", {1, 2, 3, 0, 0, 4}}},
                                  {{"n__next__n", {0, 0, 1, 1, 2, 2}}},
                                  {{"n", {0, 5, 1, 4, 2}}},
                                  {{"n", {0, 0, 0, 0, 0}}},
                                  {{"n", {1, 2, 2}}},
                                  {{"n__next__n", {2, 4}}}};

void cycle_results() {
    const std::unique_ptr<NeighborSampler> sampler = cycle_graph().sampler();
    CHECK(same_result(*sampler, sample_cycle(*sampler, {-1, -1}, {0}), kCycleTwoHopsFrom0));
    CHECK(same_result(*sampler, sample_cycle(*sampler, {2, 100}, {0}), kCycleTwoHopsFrom0));
    // Seeds 0 and 2 both reach node 1 in hop 0, and each copy is expanded for its own seed.
    const Expected two_seeds{{{"n__next__n", {2, 3, 4, 5, 6, 0, 0, 7, 8, 1, 1, 9}}},
                             {{"n__next__n", {0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5}}},
                             {{"n", {0, 2, 5, 1, 1, 3, 4, 2, 0, 4}}},
                             {{"n", {0, 1, 0, 0, 1, 1, 0, 0, 1, 1}}},
                             {{"n", {2, 4, 4}}},
                             {{"n__next__n", {4, 8}}}};
    CHECK(same_result(*sampler, sample_cycle(*sampler, {-1, -1}, {0, 2}), two_seeds));
}

// Three hops from customers 0 (time 8) and 2 (time 9): a window on the transactions, every
// product of those, then the latest two transactions of each product.
void shop_window_call() {
    const std::unique_ptr<NeighborSampler> sampler = shop_graph().sampler();
    const Expected expected{
        {{"transaction__made_by__customer", {0, 1, 2}},
         {"customer__makes__transaction", {}},
         {"product__in__transaction", {0, 1, 2, 3, 4}},
         {"transaction__of__product", {3, 3, 4, 0, 5, 1, 6, 2, 7, 2}}},
        {{"transaction__made_by__customer", {0, 0, 1}},
         {"customer__makes__transaction", {}},
         {"product__in__transaction", {0, 0, 1, 2, 2}},
         {"transaction__of__product", {0, 0, 1, 1, 2, 2, 3, 3, 4, 4}}},
        {{"customer", {0, 2}},
         {"transaction", {1, 2, 5, 4, 3, 0, 2, 1}},
         {"product", {1, 2, 0, 0, 2}}},
        {{"customer", {0, 1}},
         {"transaction", {0, 0, 1, 0, 0, 0, 1, 1}},
         {"product", {0, 0, 0, 1, 1}}},
        {{"customer", {2, 0, 0, 0}}, {"transaction", {0, 3, 0, 5}}, {"product", {0, 0, 5, 0}}},
        {{"transaction__made_by__customer", {3, 0, 0}},
         {"customer__makes__transaction", {0, 0, 0}},
         {"product__in__transaction", {0, 5, 0}},
         {"transaction__of__product", {0, 0, 10}}}};
    const auto shop_request = [&sampler] {
        return FixedRequest(*sampler,
                            {{std::nullopt, {{-5, 0}, {std::nullopt, 0}, {std::nullopt, 0}}},
                             {List{0, 0, 0}, {}},
                             {List{-1, -1, -1}, {}},
                             {List{2, 2, 2}, {}}},
                            {0, 2}, {8, 9});
    };
    FixedRequest request = shop_request();
    velmora::sample_graph(*sampler, request, "customer");
    CHECK(same_result(*sampler, request.result, expected));

    // The request is asked in one fixed order: its checks, the edge type pass, the seeds and
    // their times, every hop's parameters, edge type by edge type, and the delivery.
    std::vector<std::string> order{"check_arguments"};
    for (const std::string &key : sampler->edge_keys()) {
        order.push_back("edge_type " + key);
    }
    order.push_back("seeds");
    order.push_back("seed_times");
    for (int hop = 0; hop < 3; ++hop) {
        for (const std::string &key : sampler->edge_keys()) {
            order.push_back("hop " + std::to_string(hop) + " " + key);
        }
    }
    order.push_back("deliver");
    CHECK(request.asked == order);

    // On three threads, with reads that may be made ahead of their hops: no pass draws, so
    // each thread takes its seeds through all three hops, and the pieces are put in order at
    // the end, in the sampler's lists or in the room the request lends. The same result, and
    // the request asked in the same order (and, when read ahead, for room before delivery).
    velmora::ParallelPasses passes(3);
    velmora::ThreadedLoop &loop = passes;
    std::vector<std::string> whole_order = order;
    whole_order.insert(whole_order.end() - 1, "lend_result_room");
    for (const auto &[plain, lends] : {std::pair{false, false}, {true, false}, {true, true}}) {
        FixedRequest threaded = shop_request();
        threaded.plain_reads = plain;
        threaded.lends_room = lends;
        velmora::sample_graph(*sampler, threaded, "customer", &loop);
        CHECK(same_result(*sampler, threaded.result, expected));
        CHECK(threaded.asked == (plain ? whole_order : order));
    }
}

void refused_calls() {
    const std::unique_ptr<NeighborSampler> shop = shop_graph().sampler();
    const auto call = [&](std::vector<EdgeTypeArguments> edge_types, List seeds, List times,
                          const std::string &entity) {
        return runtime_error_of([&] {
            FixedRequest request(*shop, std::move(edge_types), std::move(seeds), std::move(times));
            velmora::sample_graph(*shop, request, entity);
        });
    };
    const std::vector<EdgeTypeArguments> latest{
        {List{1}, {}}, {List{1}, {}}, {List{1}, {}}, {List{1}, {}}};
    CHECK(call(latest, {0}, {8}, "store") == "Invalid entity table 'store'.");
    CHECK(call(latest, {0, 1}, {8}, "customer") == "'seed_node' and 'seed_time' size mismatch.");
    CHECK(call({{List{1}, {}}, {List{1}, {}}, {std::nullopt, {{0, 1}}}, {List{1}, {}}}, {0}, {8},
               "customer") ==
          "'sampling_time_offsets' contains 'product__in__transaction' but product is not "
          "included in 'node_time'.");
    CHECK(call(latest, {3}, {8}, "customer") ==
          "Node id 3 of type 'customer' is outside the colptr of edge type "
          "'transaction__made_by__customer', which has 4 entries (node ids must lie in [0, 3)).");
    CHECK(call(latest, {0, 2, 3}, {}, "customer") ==
          "Seed 2 has node id 3, which is outside the node_time of type 'customer' with 3 "
          "entries.");

    const std::vector<std::string> mismatched_types{"a"};
    bool refused = false;
    try {
        NeighborSampler(mismatched_types, {{"a", "r", "a"}}, velmora::GraphArrays{}, 0);
    } catch (const std::invalid_argument &) {
        refused = true;
    }
    CHECK(refused);
}

// A call that fails in a hop has recorded everything before the failing node and advanced the
// generator by exactly the draws before it: the next call continues the stream from there.
void generator_after_a_failed_call() {
    const std::unique_ptr<NeighborSampler> failing = cycle_graph().sampler(/*seed=*/7);
    const std::unique_ptr<NeighborSampler> reference = cycle_graph().sampler(/*seed=*/7);
    // One neighbour of two per node is a random draw; node 6 is outside the cycle's colptr.
    const std::string error = runtime_error_of([&] { sample_cycle(*failing, {1}, {0, 1, 6, 2}); });
    CHECK(error ==
          "Node id 6 of type 'n' is outside the colptr of edge type 'n__next__n', which has 7 "
          "entries (node ids must lie in [0, 6)).");
    sample_cycle(*reference, {1}, {0, 1});
    const SampleResult next = sample_cycle(*failing, {1, 1}, {3, 4, 5});
    const SampleResult expected = sample_cycle(*reference, {1, 1}, {3, 4, 5});
    CHECK(next.sampled_nodes == expected.sampled_nodes);
    CHECK(next.sampled_rows == expected.sampled_rows);
    CHECK(next.num_sampled_edges == expected.num_sampled_edges);
}

struct Stop {};

// An exception of the request ends the call and reaches the caller as it was thrown; a call
// from inside a running one (a request that calls back into its sampler) is refused. Neither
// leaves anything behind.
void calls_from_inside_a_call() {
    const std::unique_ptr<NeighborSampler> sampler = cycle_graph().sampler();
    FixedRequest stopped(*sampler, {{List{-1, -1}, {}}}, {0}, {});
    stopped.on_hop = [](size_t, uint64_t hop) {
        if (hop == 1) {
            throw Stop{};
        }
    };
    bool passed_through = false;
    try {
        velmora::sample_graph(*sampler, stopped, "n");
    } catch (const Stop &) {
        passed_through = true;
    }
    CHECK(passed_through);
    CHECK(same_result(*sampler, sample_cycle(*sampler, {-1, -1}, {0}), kCycleTwoHopsFrom0));

    FixedRequest outer(*sampler, {{List{-1, -1}, {}}}, {0}, {});
    std::string refusal;
    outer.on_hop = [&](size_t, uint64_t) {
        refusal = runtime_error_of([&] { sample_cycle(*sampler, {-1}, {0}); });
    };
    velmora::sample_graph(*sampler, outer, "n");
    CHECK(same_result(*sampler, outer.result, kCycleTwoHopsFrom0));
    CHECK(refusal ==
          "NeighborSampler.sample is already running on this sampler: a call from inside it "
          "(from a callback of one of its arguments) is refused.");
}

// A CallStop asks its request at most once per interval, however often the loop polls, and
// keeps the exception that the request throws: from then on it is stopping, on every thread.
void call_stop_asks_once_per_interval() {
    const std::unique_ptr<NeighborSampler> sampler = cycle_graph().sampler();
    FixedRequest request(*sampler, {{List{-1}, {}}}, {0}, {});
    int asks = 0;
    request.on_check_stop = [&asks] {
        if (++asks == 2) {
            throw Stop{};
        }
    };
    velmora::CallStop stop(request);
    for (int i = 0; i < 100000; ++i) {
        stop.poll();  // all within the first interval
    }
    CHECK(asks == 0 && !stop.stopping());
    std::this_thread::sleep_for(velmora::CallStop::kInterval * 2);
    CHECK(!stop.ask() && asks == 1);
    CHECK(!stop.ask() && asks == 1);  // too soon
    std::this_thread::sleep_for(velmora::CallStop::kInterval * 2);
    for (unsigned i = 0; i < velmora::CallStop::kChunksPerClockRead; ++i) {
        stop.poll();
    }
    CHECK(asks == 2 && stop.stopping() && !stop.forked());
    bool raised = false;
    try {
        stop.raise_if_stopped();
    } catch (const Stop &) {
        raised = true;
    }
    CHECK(raised);
}

// A call whose request asks it to stop ends with the request's exception, on one thread and on
// several, and leaves the sampler as a failed call does: the next call gives what it gives on a
// fresh sampler.
void a_call_stops_when_its_request_says_so() {
    for (const bool threaded : {false, true}) {
        const std::unique_ptr<NeighborSampler> sampler = cycle_graph().sampler();
        velmora::ParallelPasses passes(3);
        velmora::ThreadedLoop &loop = passes;
        // Enough hops to run for several intervals: after two, each one finds nothing new.
        FixedRequest request(*sampler, {{List(2000000, -1), {}}}, {0, 1, 2, 3}, {});
        int asks = 0;
        request.on_check_stop = [&asks] {
            if (++asks == 3) {
                throw Stop{};
            }
        };
        bool stopped = false;
        try {
            velmora::sample_graph(*sampler, request, "n", threaded ? &loop : nullptr);
        } catch (const Stop &) {
            stopped = true;
        }
        CHECK(stopped && asks == 3);
        FixedRequest next(*sampler, {{List{-1, -1}, {}}}, {0}, {});
        velmora::sample_graph(*sampler, next, "n", threaded ? &loop : nullptr);
        CHECK(same_result(*sampler, next.result, kCycleTwoHopsFrom0));
    }
}

// Passes of changing sizes back to back, as a call's hops run them: every task runs exactly once,
// and the pass returns only after all of them. A worker that finished its last task of one pass
// while the next pass was being set up could take the next pass's counter for its own: it ran
// a task twice, or the pass waited forever for a count that had gone to the previous pass.
void thread_pool_runs_every_task_once() {
    velmora::ThreadPool pool(4);
    constexpr size_t kMaxTasks = 31;
    std::vector<std::atomic<int>> runs(kMaxTasks);
    size_t wrong = 0;
    for (size_t pass = 0; pass < 300000; ++pass) {
        const size_t num_tasks = 2 + pass % (kMaxTasks - 1);
        for (size_t t = 0; t < num_tasks; ++t) {
            runs[t].store(0, std::memory_order_relaxed);
        }
        pool.run(num_tasks, [&runs](size_t t, size_t /*worker*/) {
            runs[t].fetch_add(1, std::memory_order_relaxed);
        });
        for (size_t t = 0; t < num_tasks; ++t) {
            wrong += runs[t].load(std::memory_order_relaxed) != 1;
        }
    }
    CHECK(wrong == 0);
}

// Each a CTest test of its own (CMakeLists.txt lists the same names).
constexpr velmora_test::Case kCases[] = {
    {"graph_slots", graph_slots},
    {"cycle_results", cycle_results},
    {"shop_window_call", shop_window_call},
    {"refused_calls", refused_calls},
    {"generator_after_a_failed_call", generator_after_a_failed_call},
    {"calls_from_inside_a_call", calls_from_inside_a_call},
    {"thread_pool_runs_every_task_once", thread_pool_runs_every_task_once},
    {"call_stop_asks_once_per_interval", call_stop_asks_once_per_interval},
    {"a_call_stops_when_its_request_says_so", a_call_stops_when_its_request_says_so},
};

}  // namespace

int main(int argc, char **argv) {
    // The graphs here are small: a call of few seeds would run the plain loop even when given
    // the threaded passes, and these go untested.
    velmora::ParallelPasses::use_threads_from(0);
    return velmora_test::run_cases(argc, argv, kCases);
}
