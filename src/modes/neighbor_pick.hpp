#pragma once

// How a sampling mode picks neighbours from the stretch of a node's neighbourhood that its
// cut admits: small policies, one per mode, that the pass loop (mode_call.cpp) takes as a
// template argument. Each appends row positions to `out`, in the order they are taken, and
// draws its random numbers from the node's own stream.
//
// Every policy takes the whole stretch, in CSC order, when the fan-out is negative, and so do
// the policies without replacement when it is at least the stretch's length: what PyG's
// kernels do, deterministically, in those cases. takes_whole() says when, so that the pass can
// take such a stretch without naming the node's stream.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "call/call_state.hpp"
#include "call/floyd_marks.hpp"
#include "graph/int64_list.hpp"
#include "modes/draw_stream.hpp"

namespace velmora {

// Memory that a policy reuses from node to node, one per task of a pass, kept from call to
// call as the rest of the working state is: at the end of a call, trimmed to about what the
// call's largest neighbourhood needed.
struct PickScratch {
    FloydMarks marks;
    std::vector<std::pair<double, int64_t>> keys;  // weighted draws: (key, position)
    std::vector<double> sums;                      // weighted draws with replacement
    size_t most_keys = 0;                          // the most of the current call
    size_t most_sums = 0;

    void trim() {
        marks.trim();
        trim_kept(keys, most_keys);
        trim_kept(sums, most_sums);
        most_keys = most_sums = 0;
    }

    size_t bytes() const {
        return marks.bytes() + keys.capacity() * sizeof(keys[0]) + sums.capacity() * sizeof(double);
    }
};

// What a pass gives every policy: the fan-out (negative: all) and the weights of the edge
// type's row positions (null without weights).
struct PickRule {
    int64_t fan_out;
    const double *weights;
};

inline bool takes_all(const PickRule &rule, int64_t first, int64_t last) {
    return rule.fan_out < 0 || rule.fan_out >= last - first;
}

// The largest weight of [first, last): weights are divided by it before they are used, so that
// finite weights at either end of the double range draw in proportion all the same (a key
// -log(u) / 5e-324 is infinite for every u, a running sum of 1e308s overflows).
inline double largest_weight(const double *weights, int64_t first, int64_t last) {
    double largest = 0.0;
    for (int64_t p = first; p < last; ++p) {
        largest = std::max(largest, weights[p]);
    }
    return largest;
}

// Room for `more` entries after the last, made before a loop appends them: the appends then
// take push_back's inlined path. (resize() calls out of line every time, however few it adds:
// on passes of a neighbour or two per node, that call was a tenth of the picks.)
inline void reserve_more(Int64List &list, size_t more) {
    if (list.capacity() - list.size() < more) {
        list.reserve(std::max(list.capacity() * 2, list.size() + more));
    }
}

inline void append_range(Int64List &out, int64_t first, int64_t last) {
    reserve_more(out, static_cast<size_t>(last - first));
    for (int64_t p = first; p < last; ++p) {
        out.push_back(p);
    }
}

// k distinct positions, each subset of k equally likely: Floyd's draw over the node's stream.
struct UniformPick {
    static bool takes_whole(const PickRule &rule, int64_t first, int64_t last) {
        return takes_all(rule, first, last);
    }
    static void pick(const PickRule &rule, int64_t first, int64_t last, DrawStream &stream,
                     PickScratch &scratch, Int64List &out) {
        if (takes_all(rule, first, last)) {
            append_range(out, first, last);
            return;
        }
        const size_t base = out.size();
        out.resize(base + static_cast<size_t>(rule.fan_out));
        floyd_draw([&stream] { return static_cast<uint32_t>(stream.next() >> 32); }, first,
                   last - first, rule.fan_out, out.data() + base, scratch.marks);
    }
};

// k independent uniform draws (repeats allowed).
struct UniformWithReplacement {
    static bool takes_whole(const PickRule &rule, int64_t /*first*/, int64_t /*last*/) {
        return rule.fan_out < 0;
    }
    static void pick(const PickRule &rule, int64_t first, int64_t last, DrawStream &stream,
                     PickScratch & /*scratch*/, Int64List &out) {
        if (rule.fan_out < 0) {
            append_range(out, first, last);
            return;
        }
        if (first == last) {
            return;
        }
        const auto degree = static_cast<uint64_t>(last - first);
        for (int64_t i = 0; i < rule.fan_out; ++i) {
            out.push_back(first + static_cast<int64_t>(stream.below(degree)));
        }
    }
};

// k distinct positions drawn one after another, each among those not yet drawn with
// probability in proportion to its weight. [Algorithm] Efraimidis and Spirakis: every
// neighbour of positive weight w gets the key -log(u) / w (an exponential variable of rate w),
// and the k smallest keys, smallest first, are the sequential draws in their order; a
// neighbour of weight 0 is never drawn, so fewer than k may be taken. [Cost] one number and one
// logarithm per neighbour of the stretch, and a partial sort of O(n log k).
struct WeightedPick {
    static bool takes_whole(const PickRule &rule, int64_t first, int64_t last) {
        return takes_all(rule, first, last);
    }
    static void pick(const PickRule &rule, int64_t first, int64_t last, DrawStream &stream,
                     PickScratch &scratch, Int64List &out) {
        if (takes_all(rule, first, last)) {
            append_range(out, first, last);
            return;
        }
        std::vector<std::pair<double, int64_t>> &keys = scratch.keys;
        keys.clear();
        const double largest = largest_weight(rule.weights, first, last);
        for (int64_t p = first; p < last; ++p) {
            const double u = stream.open_unit();  // drawn for every position, weighted or not
            if (rule.weights[p] > 0.0) {
                // In (0, 1]; a weight below 2^-1022 of the largest may round to 0 and get an
                // infinite key: drawn after the others, as its odds (below 1e-307) have it.
                const double relative = rule.weights[p] / largest;
                keys.emplace_back(-std::log(u) / relative, p);
            }
        }
        // Every neighbour of positive weight when there are at most k of them, but still in
        // the order drawn: a shared subgraph numbers its nodes in the order they come.
        scratch.most_keys = std::max(scratch.most_keys, keys.size());
        const auto k = std::min(static_cast<std::ptrdiff_t>(rule.fan_out),
                                static_cast<std::ptrdiff_t>(keys.size()));
        std::partial_sort(keys.begin(), keys.begin() + k, keys.end());
        for (std::ptrdiff_t i = 0; i < k; ++i) {
            out.push_back(keys[static_cast<size_t>(i)].second);
        }
    }
};

// k independent draws, each position with probability in proportion to its weight: the first
// position whose running sum of weights exceeds a uniform point of [0, total). A stretch of
// total weight 0 takes nothing.
struct WeightedWithReplacement {
    static bool takes_whole(const PickRule &rule, int64_t /*first*/, int64_t /*last*/) {
        return rule.fan_out < 0;
    }
    static void pick(const PickRule &rule, int64_t first, int64_t last, DrawStream &stream,
                     PickScratch &scratch, Int64List &out) {
        if (rule.fan_out < 0) {
            append_range(out, first, last);
            return;
        }
        const double largest = largest_weight(rule.weights, first, last);
        if (!(largest > 0.0)) {
            return;
        }
        // Sums of weights relative to the largest: each at most 1, so no sum overflows.
        std::vector<double> &sums = scratch.sums;
        sums.clear();
        double total = 0.0;
        for (int64_t p = first; p < last; ++p) {
            total += rule.weights[p] / largest;
            sums.push_back(total);
        }
        scratch.most_sums = std::max(scratch.most_sums, sums.size());
        for (int64_t i = 0; i < rule.fan_out; ++i) {
            const double point = stream.open_unit() * total;
            auto at = std::upper_bound(sums.begin(), sums.end(), point);
            if (at == sums.end()) {
                --at;  // rounding at the top: the last position that adds to the sum
            }
            while (at != sums.begin() && *at == *(at - 1)) {
                --at;
            }
            out.push_back(first + (at - sums.begin()));
        }
    }
};

}  // namespace velmora
