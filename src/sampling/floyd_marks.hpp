#pragma once

#include <cstdint>
#include <vector>

#include "sampler/keyed_hash.hpp"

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

private:
    static constexpr uint64_t kEmpty = ~uint64_t{0};  // positions are below 2^63

    std::vector<uint64_t> table_;
    uint64_t mask_ = 0;
    uint32_t bits_ = 6;
    HashKey key_{};
};

}  // namespace velmora
