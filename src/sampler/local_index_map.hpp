#pragma once

#include <cstdint>
#include <vector>

namespace velmora {

// A node reached during one sample call: the seed it belongs to and its global id.
struct NodeRef {
    int64_t batch;
    int64_t node;
};

// Per call and node type, the map from (batch, node id) to local index.
//
// De-duplication is the one hash lookup on every sampled edge, so the map is a flat
// open-addressing table with linear probing over a power-of-two array: one probe usually
// touches one cache line, and nothing is allocated per entry. Local indices come from `count`,
// never from the table's layout, so no result depends on the hash function.
class LocalIndexMap {
public:
    struct Found {
        int64_t local;
        bool inserted;
    };

    // The local index of (batch, node); a pair not seen before gets `count`, which then grows.
    Found insert(int64_t batch, int64_t node) {
        if ((count + 1) * 2 > static_cast<int64_t>(slots_.size())) {
            grow();
        }
        uint64_t i = hash(batch, node) & mask_;
        while (true) {
            Slot &slot = slots_[i];
            if (slot.local < 0) {
                slot = Slot{batch, node, count};
                return Found{count++, true};
            }
            if (slot.node == node && slot.batch == batch) {
                return Found{slot.local, false};
            }
            i = (i + 1) & mask_;
        }
    }

    // Reserves room for `n` entries without rehashing.
    void reserve(int64_t n) {
        while (n * 2 > static_cast<int64_t>(slots_.size())) {
            grow();
        }
    }

    // Number of entries; the local index that the next new node receives.
    int64_t count = 0;

private:
    struct Slot {
        int64_t batch;
        int64_t node;
        int64_t local;  // negative: empty
    };

    static uint64_t hash(int64_t batch, int64_t node) {
        uint64_t h = static_cast<uint64_t>(node) * 0x9E3779B97F4A7C15ULL;
        h ^= static_cast<uint64_t>(batch) * 0xC2B2AE3D27D4EB4FULL;
        h ^= h >> 29;
        h *= 0xBF58476D1CE4E5B9ULL;
        h ^= h >> 32;
        return h;
    }

    void grow() {
        std::vector<Slot> old = std::move(slots_);
        const size_t capacity = old.empty() ? 16 : old.size() * 2;
        slots_.assign(capacity, Slot{0, 0, -1});
        mask_ = capacity - 1;
        for (const Slot &slot : old) {
            if (slot.local >= 0) {
                uint64_t i = hash(slot.batch, slot.node) & mask_;
                while (slots_[i].local >= 0) {
                    i = (i + 1) & mask_;
                }
                slots_[i] = slot;
            }
        }
    }

    std::vector<Slot> slots_;
    uint64_t mask_ = 0;
};

}  // namespace velmora
