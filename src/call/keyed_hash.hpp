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

// The key: an xor mask and an odd multiplier.
struct HashKey {
    uint64_t mask;
    uint64_t multiplier;
};

namespace detail {

inline HashKey draw_hash_key() {
    uint64_t words[2] = {0, 0};
    if (getrandom(words, sizeof words, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof words)) {
        // No kernel randomness at hand (a sandbox that refuses the call, an early boot): the
        // clock, the process id and an address that address space layout randomisation moves.
        const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
        words[0] = static_cast<uint64_t>(ticks) ^ (static_cast<uint64_t>(getpid()) << 32);
        words[1] =
            (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&words)) * 0x9E3779B97F4A7C15ULL) ^
            words[0];
    }
    return HashKey{words[0], words[1] | 1};
}

}  // namespace detail

// Drawn once per process, at the first use.
inline HashKey hash_key() {
    static const HashKey key = detail::draw_hash_key();
    return key;
}

// The slot of `value` in a table of 2^bits slots (1 <= bits <= 64). value ^ mask is multiplied
// by the odd multiplier into 128 bits and the two halves are folded by xor (the mixing step of
// wyhash): every input bit reaches the top bits of both halves, which the table takes, and which
// inputs land near each other depends on both words of the key. One multiplication, because
// the lookup on every sampled edge waits for it (a SplitMix64 finaliser, two multiplications
// and three shifts, made the benchmarks a few percent slower).
inline uint64_t keyed_slot(uint64_t value, HashKey key, uint32_t bits) {
    const unsigned __int128 product =
        static_cast<unsigned __int128>(value ^ key.mask) * key.multiplier;
    const uint64_t folded = static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
    return folded >> (64 - bits);
}

}  // namespace velmora
