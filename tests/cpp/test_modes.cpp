// The sampling modes driven from C++ alone: the per-batch table's lookup and the draw streams,
// then one case per mode on graphs small enough to check by hand (the cycle of
// tests/conftest.py and a star: one hub whose in-neighbours are a few leaves), each sampled
// through a request of plain values, on the calling thread and on four threads.
//
// `test_modes CASE` runs one case (CTest runs each as a test of its own), `test_modes` all of
// them. Exit status 0 when every check holds; each failed check prints its line.

#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "call/sample_request.hpp"
#include "graph/neighbor_sampler.hpp"
#include "modes/draw_stream.hpp"
#include "modes/mode_call.hpp"
#include "modes/mode_graph.hpp"
#include "threads/parallel_passes.hpp"

#include "checks.hpp"

namespace {

using velmora::EdgeType;
using velmora::Int64View;
using List = std::vector<int64_t>;

Int64View view(const List &values) {
    return Int64View(values.data(), static_cast<int64_t>(values.size()));
}

// A one-edge-type graph "n" <- "n" (or "leaf" -> "hub"), its arrays kept here.
struct Graph {
    std::vector<std::string> node_types;
    std::vector<EdgeType> edge_types;
    List colptr, row;
    std::optional<List> source_time;  // node times of the source type
    std::optional<List> edge_time;
    std::optional<std::vector<double>> edge_weight;

    velmora::GraphArrays arrays() const {
        velmora::GraphArrays arrays;
        arrays.colptr.push_back(view(colptr));
        arrays.row.push_back(view(row));
        for (size_t i = 0; i < node_types.size(); ++i) {
            const bool source = node_types[i] == std::get<0>(edge_types[0]);
            arrays.node_time.push_back(source && source_time
                                           ? std::optional<Int64View>(view(*source_time))
                                           : std::nullopt);
        }
        arrays.is_temporal = source_time.has_value();
        return arrays;
    }
    std::vector<velmora::EdgeExtras> extras() const {
        velmora::EdgeExtras extras;
        extras.edge_time = edge_time ? edge_time->data() : nullptr;
        extras.edge_weight = edge_weight ? edge_weight->data() : nullptr;
        return {extras};
    }
};

Graph cycle() {
    return Graph{{"n"},
                 {{"n", "next", "n"}},
                 {0, 2, 4, 6, 8, 10, 12},
                 {5, 1, 0, 2, 1, 3, 2, 4, 3, 5, 4, 0},
                 std::nullopt,
                 std::nullopt,
                 std::nullopt};
}

Graph star(List leaves) {
    const auto degree = static_cast<int64_t>(leaves.size());
    return Graph{{"hub", "leaf"}, {{"leaf", "to", "hub"}},
                 {0, degree},     std::move(leaves),
                 std::nullopt,    std::nullopt,
                 std::nullopt};
}

// What a call delivered: per node type slot the nodes and their batches, and the one edge
// type's rows and cols.
struct Result {
    std::vector<List> nodes, batches;
    List rows, cols, edge_counts;
};

// Fan-outs of the one edge type by hop, the seeds and their times.
class PlainRequest final : public velmora::SampleRequest {
public:
    PlainRequest(List fan_outs, List seeds, List seed_times)
        : fan_outs_(std::move(fan_outs)),
          seeds_(std::move(seeds)),
          seed_times_(std::move(seed_times)) {}

    void lock_waiting(std::mutex &call_mutex) override { call_mutex.lock(); }
    velmora::SeedLengths check_arguments() override {
        return {static_cast<int64_t>(seeds_.size()), static_cast<int64_t>(seed_times_.size())};
    }
    velmora::EdgeTypeRequest edge_type(size_t /*edge*/) override {
        return {false, fan_outs_.size(), 0};
    }
    velmora::Seeds seeds() override {
        return {view(seeds_), static_cast<int64_t>(seed_times_.size())};
    }
    Int64View seed_times() override { return view(seed_times_); }
    velmora::HopParameters hop_parameters(size_t /*edge*/, uint64_t hop,
                                          uint64_t /*num_hops*/) override {
        velmora::HopParameters parameters;
        parameters.fan_out = fan_outs_[hop];
        return parameters;
    }
    void deliver(velmora::SampleResults &results) override {
        for (const velmora::NodeList &nodes : results.nodes) {
            result.nodes.emplace_back();
            result.batches.emplace_back();
            for (const velmora::NodeRef &node : nodes) {
                result.nodes.back().push_back(node.node);
                result.batches.back().push_back(node.batch);
            }
        }
        result.rows.assign(results.sampled_rows[0].begin(), results.sampled_rows[0].end());
        result.cols.assign(results.sampled_cols[0].begin(), results.sampled_cols[0].end());
        result.edge_counts.assign(results.num_sampled_edges[0].begin(),
                                  results.num_sampled_edges[0].end());
    }

    Result result;

private:
    List fan_outs_, seeds_, seed_times_;
};

// One call on a fresh sampler (seed 123), on the calling thread or on `threads` threads.
Result sample(const Graph &graph, velmora::ModeOptions options, List fan_outs, List seeds,
              List seed_times = {}, size_t threads = 1,
              std::vector<velmora::Int64List> *ids = nullptr) {
    const velmora::ModeGraph modes(graph.node_types, graph.edge_types, graph.arrays(),
                                   graph.extras());
    velmora::NeighborSampler sampler(graph.node_types, graph.edge_types, graph.arrays(), 123);
    velmora::ParallelPasses passes(threads);
    PlainRequest request(std::move(fan_outs), std::move(seeds), std::move(seed_times));
    velmora::ModeState state;
    velmora::ModeCall call(modes, state, options, threads > 1 ? &passes : nullptr, ids);
    call.run(sampler, request, graph.node_types[0]);
    return request.result;
}

const velmora::ModeOptions kShared{false, false, velmora::TemporalStrategy::kLast};
const velmora::ModeOptions kDisjoint{true, false, velmora::TemporalStrategy::kLast};

// ---------------------------------------------------------------------------------------------
// Structures.

// The per-batch table's lookup, which the induced edges use: a seed of its batch without being
// stored, every inserted node at the index it was given, through the table's growths.
void table_lookup() {
    velmora::LocalIndexArena arena;
    velmora::NodeList seeds{{0, 40}, {1, 41}};
    velmora::LocalIndexMap map;
    map.start(2, &seeds, &arena);  // disjoint: the seeds known without being stored
    CHECK(map.batch(1).find(41) == 1 && map.batch(1).find(40) == -1);
    velmora::LocalIndexMap::Batch batch = map.batch(0);
    CHECK(batch.find(7) == -1);
    CHECK(batch.insert(7).local == 2 && batch.find(7) == 2);
    for (int64_t i = 0; i < 1000; ++i) {  // through several growths
        batch.insert(i * 4096 + 1);
    }
    bool found = batch.find(7) == 2;
    for (int64_t i = 0; i < 1000; ++i) {
        found = found && batch.find(i * 4096 + 1) == 3 + i;
    }
    CHECK(found && map.batch(1).find(7) == -1);
}

void draw_stream() {
    velmora::DrawStream a(42, 1, 2, 3), b(42, 1, 2, 3), c(42, 1, 2, 4), d(43, 1, 2, 3);
    const uint64_t first = a.next();
    CHECK(first == b.next());
    CHECK(first != c.next() && first != d.next());
    CHECK(a.next() != first);  // the counter moves on
    bool in_range = true;
    for (int i = 0; i < 1000; ++i) {
        in_range = in_range && a.below(7) < 7;
        const double u = a.open_unit();
        in_range = in_range && u > 0.0 && u < 1.0;
    }
    CHECK(in_range);
}

// ---------------------------------------------------------------------------------------------
// Modes.

// The cycle from seeds 0, 3, 0, every neighbour for two hops, shared: the numbers of
// tests/test_native_modes.py, worked out there.
void shared_subgraph() {
    for (const size_t threads : {size_t{1}, size_t{4}}) {
        const Result r = sample(cycle(), kShared, {-1, -1}, {0, 3, 0}, {}, threads);
        CHECK((r.nodes[0] == List{0, 3, 0, 5, 1, 2, 4}));
        CHECK((r.batches[0] == List{0, 1, 2, 0, 0, 1, 1}));
        CHECK((r.rows == List{3, 4, 5, 6, 3, 4, 6, 0, 0, 5, 4, 1, 1, 3}));
        CHECK((r.cols == List{0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6}));
        CHECK((r.edge_counts == List{6, 8}));
    }
    // Disjoint, the same seeds: every seed its own subgraph.
    const Result r = sample(cycle(), kDisjoint, {-1}, {0, 3, 0});
    CHECK((r.nodes[0] == List{0, 3, 0, 5, 1, 2, 4, 5, 1}));
    CHECK((r.rows == List{3, 4, 5, 6, 7, 8}));
}

void with_replacement() {
    velmora::ModeOptions options = kShared;
    options.replace = true;
    // One leaf drawn three times from each of two seeds: one node, six edges.
    const Result shared = sample(star({7}), options, {3}, {0, 0});
    CHECK((shared.nodes[1] == List{7}));
    CHECK((shared.rows == List{0, 0, 0, 0, 0, 0}) && (shared.cols == List{0, 0, 0, 1, 1, 1}));
    options.disjoint = true;
    const Result disjoint = sample(star({7}), options, {3}, {0, 0});
    CHECK((disjoint.nodes[1] == List{7, 7}) && (disjoint.rows == List{0, 0, 0, 1, 1, 1}));
    // Draws land in the neighbourhood only, and a fan-out of -1 takes it once, in order.
    const Result many = sample(star({4, 5, 6}), options, {50}, {0});
    bool inside = many.rows.size() == 50;
    for (const int64_t leaf : many.nodes[1]) {
        inside = inside && leaf >= 4 && leaf <= 6;
    }
    CHECK(inside);
    CHECK((sample(star({4, 5, 6}), options, {-1}, {0}).nodes[1] == List{4, 5, 6}));
}

void weighted() {
    Graph graph = star({10, 11, 12, 13});
    graph.edge_weight = std::vector<double>{0.0, 1.0, 0.0, 2.0};
    for (const bool replace : {false, true}) {
        velmora::ModeOptions options = kDisjoint;
        options.replace = replace;
        const Result r = sample(graph, options, {3}, List(40, 0));
        const std::set<int64_t> leaves(r.nodes[1].begin(), r.nodes[1].end());
        CHECK((leaves == std::set<int64_t>{11, 13}));  // weight 0 is never drawn
        CHECK(r.rows.size() == (replace ? 120 : 80));  // without replacement, 2 of weight > 0
    }
    // A fan-out that covers the neighbourhood takes it whole, in CSC order, as PyG does.
    CHECK((sample(graph, kDisjoint, {4}, {0}).nodes[1] == List{10, 11, 12, 13}));
}

void edge_time() {
    Graph graph = star({10, 11, 12, 13, 14});
    graph.edge_time = List{1, 3, 3, 6, 9};
    const List latest[] = {{}, {10}, {11, 12}, {11, 12}, {12, 13}, {13, 14}};
    const List seed_times = {0, 1, 3, 5, 8, 9};
    for (size_t i = 0; i < seed_times.size(); ++i) {
        CHECK(sample(graph, kDisjoint, {2}, {0}, {seed_times[i]}).nodes[1] == latest[i]);
    }
    // 'uniform': two of the three admissible edges (times 1, 3, 3) at seed time 5.
    velmora::ModeOptions uniform = kDisjoint;
    uniform.strategy = velmora::TemporalStrategy::kUniform;
    const Result r = sample(graph, uniform, {2}, List(30, 0), List(30, 5));
    bool admissible = r.rows.size() == 60;
    for (const int64_t leaf : r.nodes[1]) {
        admissible = admissible && leaf >= 10 && leaf <= 12;
    }
    CHECK(admissible);
    // Out of time order: refused.
    graph.edge_time = List{5, 1, 2, 3, 4};
    bool refused = false;
    try {
        sample(graph, kDisjoint, {2}, {0}, {9});
    } catch (const std::runtime_error &error) {
        refused = std::string(error.what()) == "Found invalid non-sorted temporal neighborhood";
    }
    CHECK(refused);
}

// From seed 0 with every neighbour: nodes 0, 5, 1, and every edge among them, by destination
// and then in CSC order (5 -> 0, 1 -> 0, 0 -> 5, 0 -> 1), counted per layer of destinations.
void induced() {
    velmora::ModeOptions options = kShared;
    options.induced = true;
    std::vector<velmora::Int64List> ids;
    const Result r = sample(cycle(), options, {-1}, {0}, {}, 1, &ids);
    CHECK((r.nodes[0] == List{0, 5, 1}));
    CHECK((r.rows == List{1, 2, 0, 0}) && (r.cols == List{0, 0, 1, 2}));
    CHECK((List(ids[0].begin(), ids[0].end()) == List{0, 1, 11, 2}));
    CHECK((r.edge_counts == List{2, 2}));
}

// A pass of many chunks from one node type to another on threads, its record beside its
// picks: a hub of 50 leaves seeded 1000 times (eight chunks), drawing 5 leaves each, gives the
// same nodes and edges at 1 and 4 threads, in every mode; a seed outside colptr at position 700
// (the sixth chunk) gives the same error, whichever thread picked its chunk.
void chunks_on_threads() {
    List leaves(50);
    for (int64_t i = 0; i < 50; ++i) {
        leaves[static_cast<size_t>(i)] = (i * 7) % 50;
    }
    List seeds(1000, 0);
    List refused = seeds;
    refused[700] = 1;
    velmora::ModeOptions replace = kShared;
    replace.replace = true;
    for (const velmora::ModeOptions &options : {kShared, kDisjoint, replace}) {
        const Result one = sample(star(leaves), options, {5}, seeds, {}, 1);
        const Result four = sample(star(leaves), options, {5}, seeds, {}, 4);
        CHECK(one.rows == four.rows && one.cols == four.cols && one.nodes == four.nodes &&
              one.batches == four.batches && one.edge_counts == four.edge_counts);
        CHECK(one.rows.size() == 5000u);  // every seed position draws, also when repeated
        std::string errors[2];
        for (const size_t threads : {size_t{1}, size_t{4}}) {
            try {
                sample(star(leaves), options, {5}, refused, {}, threads);
            } catch (const std::exception &error) {
                errors[threads == 1 ? 0 : 1] = error.what();
            }
        }
        CHECK(!errors[0].empty() && errors[0] == errors[1]);
    }
}

constexpr velmora_test::Case kCases[] = {
    {"table_lookup", table_lookup},
    {"draw_stream", draw_stream},
    {"shared_subgraph", shared_subgraph},
    {"with_replacement", with_replacement},
    {"weighted", weighted},
    {"edge_time", edge_time},
    {"induced", induced},
    {"chunks_on_threads", chunks_on_threads},
};

}  // namespace

int main(int argc, char **argv) {
    // Small graphs: let every call of a sampler with threads use them.
    velmora::ParallelPasses::use_threads_from(0);
    return velmora_test::run_cases(argc, argv, kCases);
}
