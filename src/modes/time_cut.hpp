#pragma once

// The cut of the sampling modes: the stretch of each frontier node's neighbourhood that a pass
// admits, by the seed's time (by edge time where the edge type has one, else by the source
// nodes' times), for a block of frontier nodes at once.
//
// [Algorithm] Each node's stretch is found by an upper-bound bisection over its time-sorted
// neighbourhood, but one step of every node's bisection at a time: the probes of a step are
// independent reads, so their cache misses overlap instead of following one another down each
// search (with node times a probe is two dependent reads, row[p] and then node_time[row[p]];
// with edge times it is one). Each bisection probes exactly the positions it would probe alone.
// [Cost] O(log degree) steps per node; the reads of a step cost about one miss for the block.

#include <algorithm>
#include <cstdint>
#include <optional>

#include "call/read_once.hpp"
#include "call/time_window.hpp"
#include "modes/mode_graph.hpp"

namespace velmora {

// How a pass cuts each neighbourhood before its policy picks.
enum class PassCut {
    kAll,         // no reference times: the whole neighbourhood
    kLatest,      // the latest k of those not later than the seed's time
    kAdmissible,  // every one not later than the seed's time
    kWindow,      // those in (seed time + start offset, seed time + end offset]
};

struct TimeCut {
    PassCut mode;
    int64_t fan_out;  // kLatest: k (negative: all)
    std::optional<int64_t> start_offset;
    int64_t end_offset;
    const int64_t *seed_times;  // by batch
};

// A located frontier node and its cut: [first, last) is the stretch admitted, and
// [checked_first, checked_last) the time-sorted stretch whose two ends the sortedness check
// compares. A probe of a neighbour without a time (node times only) sets failed_position (and
// the id read there) and ends the node's cut.
struct CutNode {
    int64_t batch;
    int64_t start;
    int64_t stop;
    int64_t first;
    int64_t last;
    int64_t checked_first;
    int64_t checked_last;
    int64_t failed_position;  // -1: none
    int64_t failed_id;
};

// One upper-bound bisection: the first position of [first, first + count) whose time is
// above `limit`, in `first` once `count` is 0.
struct Bisection {
    int64_t first;
    int64_t count;
    int64_t limit;
    int64_t probe;  // the neighbour id read at this step (node times)
};

// Runs searches[g] for every g in [0, n) with count > 0, interleaved. `times` are the edges'
// own, by row position (kEdgeTimes), or the source nodes', by the ids in `row`. Each step's
// move is masks, not a branch (the compiler turns a select on the comparison back into one):
// which half a probe leaves is a coin toss that the branch predictor loses half the time, and
// every lost guess throws away the probes of the nodes after it, issued while it waited.
template <bool kEdgeTimes>
inline void run_bisections(const int64_t *row, const int64_t *times, int64_t num_times,
                           CutNode *nodes, Bisection *searches, int64_t n) {
    const auto num = static_cast<uint64_t>(num_times);
    for (bool active = true; active;) {
        active = false;
        if (!kEdgeTimes) {
            for (int64_t g = 0; g < n; ++g) {  // the ids at this step's probes
                Bisection &s = searches[g];
                if (s.count > 0) {
                    const int64_t p = s.first + s.count / 2;
                    s.probe = read_once(row + p);
                    if (static_cast<uint64_t>(s.probe) >= num) {
                        nodes[g].failed_position = p;
                        nodes[g].failed_id = s.probe;
                        s.count = 0;
                        continue;
                    }
                    __builtin_prefetch(times + s.probe);
                }
            }
        }
        for (int64_t g = 0; g < n; ++g) {
            Bisection &s = searches[g];
            if (s.count <= 0) {
                continue;
            }
            const int64_t step = s.count / 2;
            const int64_t time = kEdgeTimes ? times[s.first + step] : times[s.probe];
            // All ones when the probe is later than the limit (the lower half stays), else 0.
            const int64_t later = -static_cast<int64_t>(s.limit < time);
            s.first += (step + 1) & ~later;
            s.count = (step & later) | ((s.count - step - 1) & ~later);
            if (s.count > 0) {
                __builtin_prefetch((kEdgeTimes ? times : row) + s.first + s.count / 2);
                active = true;
            }
        }
    }
}

inline void run_bisections(const ModeEdge &edge, CutNode *nodes, Bisection *searches, int64_t n) {
    if (edge.edge_time) {
        run_bisections<true>(edge.row, edge.edge_time, edge.num_times, nodes, searches, n);
    } else {
        run_bisections<false>(edge.row, edge.times, edge.num_times, nodes, searches, n);
    }
}

// The cut of nodes[0, n), whose batch, start and stop are set.
inline void cut_block(const ModeEdge &edge, const TimeCut &cut, CutNode *nodes, Bisection *searches,
                      int64_t n) {
    const bool lower_pass = cut.mode == PassCut::kWindow;
    for (int64_t g = 0; g < n; ++g) {
        CutNode &node = nodes[g];
        node.first = node.start;
        node.last = node.stop;
        node.checked_first = node.checked_last = node.start;
        node.failed_position = -1;
        searches[g] = Bisection{node.start, 0, 0, 0};
        if (cut.mode == PassCut::kAll) {
            continue;
        }
        const int64_t seed_time = cut.seed_times[static_cast<size_t>(node.batch)];
        if (!lower_pass) {
            searches[g] = Bisection{node.start, node.stop - node.start, seed_time, 0};
        } else if (cut.start_offset) {
            const TimeBound lower = add_offset(seed_time, *cut.start_offset);
            if (lower.above) {
                node.first = node.last = node.stop;  // empty by its bounds alone
            } else if (!lower.below) {
                searches[g] = Bisection{node.start, node.stop - node.start, lower.value, 0};
            }
        }
    }
    if (cut.mode == PassCut::kAll) {
        return;
    }
    run_bisections(edge, nodes, searches, n);
    if (lower_pass) {
        // The upper bounds, from where each lower bound ended.
        for (int64_t g = 0; g < n; ++g) {
            CutNode &node = nodes[g];
            if (node.failed_position >= 0 || node.first == node.stop) {
                continue;
            }
            node.first = searches[g].first;
            const int64_t seed_time = cut.seed_times[static_cast<size_t>(node.batch)];
            const TimeBound upper = add_offset(seed_time, cut.end_offset);
            if (upper.below) {
                node.first = node.last = node.stop;
            } else if (upper.above) {
                searches[g] = Bisection{node.stop, 0, 0, 0};
            } else {
                searches[g] = Bisection{node.first, node.stop - node.first, upper.value, 0};
            }
        }
        run_bisections(edge, nodes, searches, n);
    }
    for (int64_t g = 0; g < n; ++g) {
        CutNode &node = nodes[g];
        if (node.failed_position >= 0 || (lower_pass && node.first == node.stop)) {
            continue;
        }
        const int64_t begin = lower_pass ? node.first : node.start;
        node.last = searches[g].first;
        node.checked_first = begin;
        node.checked_last = node.last;
        const bool latest = cut.mode == PassCut::kLatest && cut.fan_out >= 0;
        node.first = latest ? std::max(begin, node.last - cut.fan_out) : begin;
    }
}

}  // namespace velmora
