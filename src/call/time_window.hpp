#pragma once

#include <cstdint>
#include <limits>

#include "call/read_once.hpp"

namespace velmora {

// One upper-bound search over a stretch of time-sorted neighbours: the first position in
// [first, first + count) whose time is above `limit`, in `first` once `count` is 0.
struct TimeSearch {
    int64_t first;
    int64_t count;
    int64_t limit;
    int64_t probe;  // the neighbour id read at this step's middle position
};

// Runs searches[0, n), each by the usual upper-bound bisection (probe at half the remaining
// length, rounded down; on a time-sorted stretch the result is exact, on an unsorted one it is
// some cut, which the caller's endpoint check may catch), but one step of every search at a
// time: the probes of one step are independent reads (row[mid], then node_time[row[mid]]), so
// their cache misses overlap instead of following one another down each search. Each search
// probes exactly the positions it would probe alone. Returns the index of the first search that
// probes a neighbour without a time (outside `times`), or n; searches from that one on are left
// unfinished, the failing one at the step of its failed probe.
//
// The id read and checked in the first pass is the one the second pass indexes `times` with:
// reading `row` again there could see another id, written meanwhile by the caller. A failed
// probe's id is kept too, for the error to name the id that failed.
//
// Always inlined: its loops are the hot loop of temporal calls, and left to the inliner they are
// inlined or not depending on how many callers a module links, which moved the single-threaded
// loop's speed by several percent between two modules built from the same sources.
[[gnu::always_inline]] inline int64_t interleaved_upper_bounds(TimeSearch *searches, int64_t n,
                                                               const int64_t *row,
                                                               const int64_t *times,
                                                               int64_t num_times) {
    const auto num = static_cast<uint64_t>(num_times);
    bool active = true;
    while (active) {
        active = false;
        for (int64_t g = 0; g < n; ++g) {
            TimeSearch &s = searches[g];
            if (s.count > 0) {
                const int64_t w = read_once(row + s.first + s.count / 2);
                s.probe = w;
                if (static_cast<uint64_t>(w) >= num) {
                    n = g;
                    break;
                }
                __builtin_prefetch(times + w);
            }
        }
        for (int64_t g = 0; g < n; ++g) {
            TimeSearch &s = searches[g];
            if (s.count > 0) {
                const int64_t step = s.count / 2;
                const int64_t middle = s.first + step;
                if (s.limit < times[s.probe]) {
                    s.count = step;
                } else {
                    s.first = middle + 1;
                    s.count -= step + 1;
                }
                if (s.count > 0) {
                    __builtin_prefetch(row + s.first + s.count / 2);
                    active = true;
                }
            }
        }
    }
    return n;
}

// seed time + offset, as a bound on int64 times. The sum is exact: when it leaves the int64
// range, `below` or `above` says on which side, so that a window reaching past the int64 range
// admits exactly the int64 times that the unbounded window admits.
struct TimeBound {
    int64_t value;
    bool below;  // the sum is smaller than every int64
    bool above;  // the sum is larger than every int64
};

inline TimeBound add_offset(int64_t time, int64_t offset) {
    int64_t sum = 0;
    if (!__builtin_add_overflow(time, offset, &sum)) {
        return TimeBound{sum, false, false};
    }
    return offset < 0 ? TimeBound{std::numeric_limits<int64_t>::min(), true, false}
                      : TimeBound{std::numeric_limits<int64_t>::max(), false, true};
}

}  // namespace velmora
