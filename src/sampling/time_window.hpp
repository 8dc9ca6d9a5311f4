#pragma once

#include <cstdint>
#include <limits>

namespace velmora {

// The first position p in [first, last) with limit < time(p), by the usual upper-bound
// bisection (probe at half the remaining length, rounded down). On a time-sorted stretch this
// is exact; on an unsorted one it is some cut, which the caller's endpoint check may catch.
template <typename TimeAt>
int64_t upper_bound_by_time(int64_t first, int64_t last, int64_t limit, TimeAt &&time_at) {
    int64_t count = last - first;
    while (count > 0) {
        const int64_t step = count / 2;
        const int64_t middle = first + step;
        if (limit < time_at(middle)) {
            count = step;
        } else {
            first = middle + 1;
            count -= step + 1;
        }
    }
    return first;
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
