#pragma once

#include <chrono>
#include <cstdint>

#include <sys/random.h>
#include <unistd.h>

namespace velmora {

// The hash of the sampler's open-addressing tables, keyed by a secret of the process.
//
// The keys of these tables are node ids (and row positions) that the caller chooses. With an
// unkeyed hash, a caller can pick ids that all land in a few slots (for a multiplicative hash,
// multiples of the multiplier's inverse), and every lookup then walks one long probe run: a call
// of 40,000 such ids per seed takes minutes instead of milliseconds. Mixed with a random key
// that the caller cannot see, which ids collide is a matter of chance whatever the caller
// chose. No result depends on the hash: local indices come from insertion order, so the key
// changes speed only, never a result bit.

namespace detail {

inline uint64_t draw_hash_key() {
    uint64_t key = 0;
    if (getrandom(&key, sizeof key, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof key)) {
        return key;
    }
    // No kernel randomness at hand (a sandbox that refuses the call, an early boot): the clock,
    // the process id and an address that address space layout randomisation moves.
    const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
    return static_cast<uint64_t>(ticks) ^ (static_cast<uint64_t>(getpid()) << 32) ^
           static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&key));
}

}  // namespace detail

// Drawn once per process, at the first use.
inline uint64_t hash_key() {
    static const uint64_t key = detail::draw_hash_key();
    return key;
}

// The slot of `value` in a table of 2^bits slots (1 <= bits <= 64): the top bits of the
// SplitMix64 finaliser applied to value ^ key. The finaliser is a bijection of 64-bit values
// with full avalanche (every input bit changes every output bit with probability about one
// half); its last xor-shift is left out, because it does not touch the top bits that a table
// takes.
inline uint64_t keyed_slot(uint64_t value, uint64_t key, uint32_t bits) {
    uint64_t h = value ^ key;
    h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ULL;
    h = (h ^ (h >> 27)) * 0x94D049BB133111EBULL;
    return h >> (64 - bits);
}

}  // namespace velmora
