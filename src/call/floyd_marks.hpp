#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "call/keyed_hash.hpp"

namespace velmora {

// Draws of at most this many positions keep their chosen set in the output list itself,
// scanned linearly (a fan-out of 10 or 20 fits in two or three cache lines); larger ones use
// FloydMarks. Either gives the same positions.
constexpr int64_t kLinearFloydLimit = 32;

// The positions Floyd's algorithm has chosen so far in one draw of k out of `degree`, for a
// large k. Only membership matters, so the set is sized by k, never by the degree: an
// open-addressing table of at least 2k slots. The positions come from the generator, which the
// caller seeds (and a draw that repeats a position takes j itself, so the set holds runs of
// consecutive positions); with a fixed hash a caller could search for seeds whose draws crowd
// one stretch of the table. It uses the keyed hash of the node tables instead.
class FloydMarks {
public:
    void reset(int64_t k) {
        uint32_t bits = 6;
        while ((size_t{1} << bits) < static_cast<size_t>(k) * 2) {
            ++bits;
        }
        table_.assign(size_t{1} << bits, kEmpty);
        most_ = std::max(most_, table_.size());
        mask_ = (uint64_t{1} << bits) - 1;
        bits_ = bits;
        key_ = hash_key();
    }

    // Marks `position`; false when it was marked already.
    bool mark(uint64_t position) {
        uint64_t i = keyed_slot(position, key_, bits_);
        while (table_[i] != kEmpty) {
            if (table_[i] == position) {
                return false;
            }
            i = (i + 1) & mask_;
        }
        table_[i] = position;
        return true;
    }

    // At the end of a call: lets go of the table when the call's largest draw needed less than a
    // quarter of it.
    void trim() {
        if (table_.capacity() > 4 * most_ + 1024) {
            std::vector<uint64_t>().swap(table_);
        }
        most_ = 0;
    }

    size_t bytes() const { return table_.capacity() * sizeof(uint64_t); }

private:
    static constexpr uint64_t kEmpty = ~uint64_t{0};  // positions are below 2^63

    std::vector<uint64_t> table_;
    uint64_t mask_ = 0;
    uint32_t bits_ = 6;
    HashKey key_{};
    size_t most_ = 0;  // the largest table of the current call
};

// Floyd's algorithm: k distinct positions of [start, start + degree) into chosen[0, k), in
// iteration order, each step taking one 32-bit output of `next` (the generator, or its outputs
// produced ahead). The raw outputs and a plain remainder keep the positions identical on every
// platform; an output below 2^32 is its own remainder by anything larger, so a 32-bit division
// gives the same value as the 64-bit one. Position j cannot be chosen yet at step j: every
// earlier step chose below j. The same positions whether the chosen set is scanned (small k)
// or kept in `marks`.
template <typename Next>
inline void floyd_draw(Next &&next, int64_t start, int64_t degree, int64_t k, int64_t *chosen,
                       FloydMarks &marks) {
    const auto draw_below = [&next](int64_t j) {  // a position in [0, j]
        const uint32_t y = next();
        const uint64_t bound = static_cast<uint64_t>(j) + 1;
        return static_cast<int64_t>(bound > 0xFFFFFFFFULL ? y : y % static_cast<uint32_t>(bound));
    };
    if (k <= kLinearFloydLimit) {
        // Every step chooses exactly one position, so the positions chosen so far are the set
        // itself.
        for (int64_t m = 0, j = degree - k; j < degree; ++m, ++j) {
            const int64_t position = start + draw_below(j);
            const bool taken = std::find(chosen, chosen + m, position) != chosen + m;
            chosen[m] = taken ? start + j : position;
        }
        return;
    }
    marks.reset(k);
    for (int64_t m = 0, j = degree - k; j < degree; ++m, ++j) {
        uint64_t position = static_cast<uint64_t>(draw_below(j));
        if (!marks.mark(position)) {
            position = static_cast<uint64_t>(j);
            marks.mark(position);
        }
        chosen[m] = start + static_cast<int64_t>(position);
    }
}

}  // namespace velmora
