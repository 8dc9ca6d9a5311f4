#pragma once

#include <cstdint>
#include <vector>

namespace velmora {

// Draws of at most this many positions keep their chosen set in the output list itself,
// scanned linearly (a fan-out of 10 or 20 fits in two or three cache lines); larger ones use
// FloydMarks. Either gives the same positions.
constexpr int64_t kLinearFloydLimit = 32;

// The positions Floyd's algorithm has chosen so far in one draw of k out of `degree`, for a
// large k. Only membership matters, so the set is sized by k, never by the degree: an
// open-addressing table of at least 2k slots.
class FloydMarks {
public:
    void reset(int64_t k) {
        size_t capacity = 64;
        while (capacity < static_cast<size_t>(k) * 2) {
            capacity *= 2;
        }
        table_.assign(capacity, kEmpty);
        mask_ = capacity - 1;
    }

    // Marks `position`; false when it was marked already.
    bool mark(uint64_t position) {
        uint64_t i = (position * 0x9E3779B97F4A7C15ULL >> 20) & mask_;
        while (table_[i] != kEmpty) {
            if (table_[i] == position) {
                return false;
            }
            i = (i + 1) & mask_;
        }
        table_[i] = position;
        return true;
    }

private:
    static constexpr uint64_t kEmpty = ~uint64_t{0};  // positions are below 2^63

    std::vector<uint64_t> table_;
    uint64_t mask_ = 0;
};

}  // namespace velmora
