#pragma once

#include <cstdint>

namespace velmora {

// The random numbers of the sampling modes: a counter-based stream per frontier position.
//
// A call takes one 64-bit key from the sampler's generator (NeighborSampler::Hold), and the
// draws of the frontier node at position `position` of hop `hop`, edge type entry `edge` come
// from the stream named by (key, hop, edge, position): the SplitMix64 finaliser applied to a
// counter offset by a hash of the name. No stream depends on how many numbers another one took,
// so a pass can be split over any number of threads in any way and every node still draws the
// same numbers; and the generator moves by the same two outputs whatever the call does, also
// when it fails.
//
// Cost: three multiplications per name, two per number.
class DrawStream {
public:
    DrawStream(uint64_t call_key, uint64_t hop, uint64_t edge, uint64_t position)
        : base_(mix(mix(mix(call_key ^ (hop * kHop)) ^ (edge * kEdge)) ^ (position * kPosition))) {}

    uint64_t next() { return mix(base_ + (++count_) * kGolden); }

    // A value in [0, n) for n >= 1: the high half of a 128-bit product (bias below n / 2^64).
    uint64_t below(uint64_t n) {
        return static_cast<uint64_t>((static_cast<unsigned __int128>(next()) * n) >> 64);
    }

    // A value in the open interval (0, 1): 53 random bits, centred in their step.
    double open_unit() {
        return (static_cast<double>(next() >> 11) + 0.5) * (1.0 / 9007199254740992.0);
    }

    static uint64_t mix(uint64_t z) {
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }

private:
    static constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ULL;
    static constexpr uint64_t kHop = 0xD6E8FEB86659FD93ULL;
    static constexpr uint64_t kEdge = 0xA0761D6478BD642FULL;
    static constexpr uint64_t kPosition = 0xE7037ED1A0B428DBULL;

    uint64_t base_;
    uint64_t count_ = 0;
};

}  // namespace velmora
