#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace velmora {

// The positions Floyd's algorithm has chosen so far in one draw of k out of `degree`.
//
// Only membership matters, so the set is sized by k, never by the degree: a list scanned
// linearly for small k (a fan-out of 10 or 20 fits in two cache lines), an open-addressing
// table of at least 2k slots otherwise. Either gives the same positions.
class FloydMarks {
public:
    void reset(int64_t k) {
        chosen_.clear();
        small_ = k <= kLinearLimit;
        if (!small_) {
            size_t capacity = 64;
            while (capacity < static_cast<size_t>(k) * 2) {
                capacity *= 2;
            }
            table_.assign(capacity, kEmpty);
            mask_ = capacity - 1;
        }
    }

    // Marks `position`; false when it was marked already.
    bool mark(uint64_t position) {
        if (small_) {
            if (std::find(chosen_.begin(), chosen_.end(), position) != chosen_.end()) {
                return false;
            }
            chosen_.push_back(position);
            return true;
        }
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
    static constexpr int64_t kLinearLimit = 32;
    static constexpr uint64_t kEmpty = ~uint64_t{0};  // positions are below 2^63

    bool small_ = true;
    std::vector<uint64_t> chosen_;
    std::vector<uint64_t> table_;
    uint64_t mask_ = 0;
};

}  // namespace velmora
