// The structures a sample call is built of, each on values worked out by hand: the per-batch
// table of local indices (on its own, and as the plain loop's map), Floyd's draw of k distinct
// positions, and the time search over time-sorted neighbourhoods (with the window bounds beside
// it).
//
// `test_structures CASE` runs one case (CTest runs each as a test of its own), `test_structures`
// all of them. Exit status 0 when every check holds; each failed check prints its line.

#include <cstdint>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include "call/floyd_marks.hpp"
#include "call/local_index_map.hpp"
#include "call/record.hpp"
#include "call/time_window.hpp"

#include "checks.hpp"

namespace {

// The per-batch table: a batch's seed is its own local index without an entry, a pair seen
// before keeps its index, the same node in another batch is another entry, and indices count
// up in the order of first insertion, also across the moves of a table that grows.
void local_index_table() {
    velmora::NodeList seeds{{0, 7}, {1, 7}, {2, 3}};
    velmora::LocalIndexArena arena;
    velmora::LocalIndexMap map;
    map.start(3, &seeds, &arena);
    CHECK(map.count == 3);
    const auto found = [&map](int64_t batch, int64_t node, int64_t local, bool inserted) {
        const velmora::LocalIndexMap::Found f = map.insert(batch, node);
        return f.local == local && f.inserted == inserted;
    };
    CHECK(found(0, 7, 0, false));  // batch 0's seed
    CHECK(found(1, 7, 1, false));  // batch 1's seed, the same node
    CHECK(found(0, 3, 3, true));
    CHECK(found(2, 7, 4, true));  // node 7 is no seed of batch 2
    CHECK(found(0, 3, 3, false));
    CHECK(found(2, 3, 2, false));  // batch 2's seed
    // 200 nodes into batch 1: the table moves several times; every index stays where it was.
    for (int64_t node = 100; node < 300; ++node) {
        CHECK(found(1, node, 5 + node - 100, true));
    }
    bool all_kept = true;
    for (int64_t node = 100; node < 300; ++node) {
        all_kept = all_kept && found(1, node, 5 + node - 100, false);
    }
    CHECK(all_kept);
    CHECK(found(0, 3, 3, false));
    CHECK(map.count == 205);
    // A new call starts from the seeds again, without a seed list from zero.
    map.start(2, nullptr, &arena);
    CHECK(map.count == 0);
    CHECK(found(1, 7, 0, true));
    CHECK(found(0, 7, 1, true));
}

// One batch's table on its own, as both the plain and the threaded loops use it: a new node
// gets the index it is given, a node seen before is found with its own (which the threaded
// loop may rewrite in place, as it resolves a provisional number), and every entry survives
// the moves of a table that grows, from no slots to two and then fourfold. The key changes
// where entries lie, never what they hold: a key that sends every node to one probe run (a
// multiplier of 1 and no mask, so that small ids share the top bits) gives the same answers.
void batch_table() {
    velmora::LocalIndexArena arena;
    for (const velmora::HashKey key : {velmora::hash_key(), velmora::HashKey{0, 1}}) {
        velmora::BatchTable table;
        CHECK(table.bits == 0 && table.find(5, key) == -1);
        table.reserve(1, key, arena);
        CHECK(table.bits == 1);  // two slots for one entry
        velmora::BatchTable::Found found = table.insert_reserved(5, 40, key);
        CHECK(found.inserted && found.slot->node == 5 && found.slot->local == 40);
        table.reserve(1, key, arena);
        CHECK(table.bits == 3);  // grown fourfold while small
        found = table.insert_reserved(5, 41, key);
        CHECK(!found.inserted && found.slot->local == 40);
        found.slot->local = 7;  // resolved in place
        CHECK(table.find(5, key) == 7 && table.find(6, key) == -1);
        // 300 more nodes, a frontier node's worth at a time: every entry keeps its index.
        for (int64_t first = 100; first < 400; first += 30) {
            table.reserve(30, key, arena);
            for (int64_t node = first; node < first + 30; ++node) {
                found = table.insert_reserved(node, 1000 + node, key);
                CHECK(found.inserted);
            }
        }
        CHECK(table.size == 301 && table.bits == 10);  // at most half full
        bool all_kept = table.find(5, key) == 7;
        for (int64_t node = 100; node < 400; ++node) {
            all_kept = all_kept && table.find(node, key) == 1000 + node;
        }
        CHECK(all_kept);
        CHECK(table.find(99, key) == -1 && table.find(400, key) == -1);
    }
}

// Floyd's draw of k out of `degree` from given generator outputs: step j (from degree - k to
// degree - 1) takes output % (j + 1), or j itself when that position is taken already.
std::vector<int64_t> floyd(const std::vector<uint32_t> &outputs, int64_t start, int64_t degree,
                           int64_t k) {
    size_t next = 0;
    std::vector<int64_t> chosen(static_cast<size_t>(k));
    velmora::FloydMarks marks;
    velmora::floyd_draw([&] { return outputs[next++]; }, start, degree, k, chosen.data(), marks);
    CHECK(next == static_cast<size_t>(k));  // one output per step
    return chosen;
}

// The same draw written from its definition with a std::set, for draws too large to work out.
std::vector<int64_t> floyd_by_definition(const std::vector<uint32_t> &outputs, int64_t start,
                                         int64_t degree, int64_t k) {
    std::set<int64_t> taken;
    std::vector<int64_t> chosen;
    size_t next = 0;
    for (int64_t j = degree - k; j < degree; ++j) {
        auto position = static_cast<int64_t>(outputs[next++] % static_cast<uint64_t>(j + 1));
        if (!taken.insert(position).second) {
            position = j;
            taken.insert(position);
        }
        chosen.push_back(start + position);
    }
    return chosen;
}

void floyd_draw_positions() {
    // k = 3 of 5 from position 10: j = 2: 7 % 3 = 1; j = 3: 1 % 4 = 1, taken, so 3;
    // j = 4: 2 % 5 = 2.
    CHECK((floyd({7, 1, 2}, 10, 5, 3) == std::vector<int64_t>{11, 13, 12}));
    // Every position: j = 0: 0; j = 1: 9 % 2 = 1; j = 2: 4 % 3 = 1, taken, so 2.
    CHECK((floyd({5, 9, 4}, 0, 3, 3) == std::vector<int64_t>{0, 1, 2}));
    // One of 4: 6 % 4 = 2.
    CHECK((floyd({6}, 20, 4, 1) == std::vector<int64_t>{22}));
    // Past the linear limit the chosen set is a hash table: the same positions, all distinct.
    std::vector<uint32_t> outputs;
    uint32_t x = 12345;
    for (int i = 0; i < 200; ++i) {
        x = x * 1103515245u + 12345u;
        outputs.push_back(x >> 3);
    }
    for (const int64_t k : {int64_t{32}, int64_t{33}, int64_t{100}, int64_t{200}}) {
        const std::vector<int64_t> chosen = floyd(outputs, 5, 250, k);
        CHECK(chosen == floyd_by_definition(outputs, 5, 250, k));
        CHECK(std::set<int64_t>(chosen.begin(), chosen.end()).size() == static_cast<size_t>(k));
    }
    // A neighbourhood of more than 2^32 positions: the output itself is the position below j.
    const int64_t huge = int64_t{1} << 33;
    CHECK((floyd({77, 78}, 0, huge, 2) == std::vector<int64_t>{77, 78}));
}

// The time search: over a stretch of time-sorted neighbours, the first position whose time is
// above the limit, all searches stepped together; one that probes a neighbour without a time
// stops them there.
void time_search() {
    // Neighbours 4, 0, 2, 1, 3 with times 1, 3, 3, 5, 8 (sorted), at row positions 2 .. 6.
    const std::vector<int64_t> row{9, 9, 4, 0, 2, 1, 3};
    const std::vector<int64_t> times{3, 5, 3, 8, 1};
    std::vector<velmora::TimeSearch> searches{
        {2, 5, 3, -1},  // after the two 3s: position 5
        {2, 5, 0, -1},  // before everything: 2
        {2, 5, 8, -1},  // after everything: 7
        {2, 5, 4, -1},  // 5
        {3, 2, 3, -1},  // the stretch [3, 5), both in time: 5
        {4, 0, 0, -1},  // an empty stretch stays at its start
    };
    const auto n = static_cast<int64_t>(searches.size());
    CHECK(velmora::interleaved_upper_bounds(searches.data(), n, row.data(), times.data(), 5) == n);
    std::vector<int64_t> firsts;
    for (const velmora::TimeSearch &s : searches) {
        firsts.push_back(s.first);
        CHECK(s.count == 0);
    }
    CHECK((firsts == std::vector<int64_t>{5, 2, 7, 5, 5, 4}));
    // The second search's first probe (position 0 + 3 / 2 = 1) reads neighbour 9, which has no
    // time: the index of that search comes back, and its probe names the neighbour.
    std::vector<velmora::TimeSearch> failing{{2, 5, 3, -1}, {0, 3, 3, -1}, {2, 5, 3, -1}};
    CHECK(velmora::interleaved_upper_bounds(failing.data(), 3, row.data(), times.data(), 5) == 1);
    CHECK(failing[1].probe == 9);
    // Window bounds past the int64 range say on which side they lie.
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    const velmora::TimeBound inside = velmora::add_offset(10, -4);
    CHECK(inside.value == 6 && !inside.below && !inside.above);
    const velmora::TimeBound above = velmora::add_offset(kMax, 1);
    CHECK(above.value == kMax && above.above && !above.below);
    const velmora::TimeBound below = velmora::add_offset(kMin, -1);
    CHECK(below.value == kMin && below.below && !below.above);
}

// The record of two frontier nodes of different batches, one taking a stretch and one chosen
// positions: each neighbour numbered in its own batch (the seed is its batch's index, a node met
// again keeps its number, the same node in another batch is new), every edge's column the
// frontier node's, and the row positions written where asked.
void record_nodes() {
    velmora::NodeList seeds{{0, 5}, {1, 6}};
    velmora::LocalIndexArena arena;
    velmora::LocalIndexMap map;
    map.start(2, &seeds, &arena);
    velmora::NodeList nodes = seeds;
    //                          0  1  2  3  4  5
    const std::vector<int64_t> row{8, 5, 8, 9, 6, 8};
    std::vector<int64_t> rows(6, -1), cols(6, -1), ids(6, -1);
    velmora::EdgeOut out{rows.data(), cols.data(), ids.data()};
    velmora::LocalIndexMap::Batch first = map.batch(0);
    first.reserve(4);
    velmora::record_node(velmora::map_numbering(first, nodes, 0), row.data(),
                         velmora::Stretch{0, 3}, 0, out);  // 8, 5, 8
    const int64_t chosen[] = {5, 4, 3};                    // 8, 6, 9
    velmora::LocalIndexMap::Batch second = map.batch(1);
    second.reserve(3);
    velmora::record_node(velmora::map_numbering(second, nodes, 1), row.data(),
                         velmora::Chosen{chosen, 3}, 1, out);
    CHECK(out.rows == rows.data() + 6 && out.cols == cols.data() + 6 && out.ids == ids.data() + 6);
    CHECK((rows == std::vector<int64_t>{2, 0, 2, 3, 1, 4}));
    CHECK((cols == std::vector<int64_t>{0, 0, 0, 1, 1, 1}));
    CHECK((ids == std::vector<int64_t>{0, 1, 2, 5, 4, 3}));
    const auto listed = [&nodes](std::vector<std::pair<int64_t, int64_t>> expected) {
        std::vector<std::pair<int64_t, int64_t>> got;
        for (const velmora::NodeRef &n : nodes) {
            got.emplace_back(n.batch, n.node);
        }
        return got == expected;
    };
    CHECK(listed({{0, 5}, {1, 6}, {0, 8}, {1, 8}, {1, 9}}));
    // Without ids the pointer stays null.
    velmora::EdgeOut no_ids{rows.data(), cols.data(), nullptr};
    velmora::record_node(velmora::map_numbering(first, nodes, 0), row.data(),
                         velmora::Stretch{3, 4}, 0, no_ids);  // 9: new in 0
    CHECK(no_ids.ids == nullptr && rows[0] == 5 && cols[0] == 0);
    CHECK(listed({{0, 5}, {1, 6}, {0, 8}, {1, 8}, {1, 9}, {0, 9}}));
}

// Each a CTest test of its own (CMakeLists.txt lists the same names).
constexpr velmora_test::Case kCases[] = {
    {"local_index_table", local_index_table},
    {"batch_table", batch_table},
    {"floyd_draw", floyd_draw_positions},
    {"time_search", time_search},
    {"record", record_nodes},
};

}  // namespace

int main(int argc, char **argv) { return velmora_test::run_cases(argc, argv, kCases); }
