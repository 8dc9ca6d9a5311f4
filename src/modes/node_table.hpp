#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "sampler/keyed_hash.hpp"

namespace velmora {

// The per-batch table of the sampling modes, one per node type: (batch, node id) to local
// index. Disjoint calls key each node by its seed's batch; shared calls key every node by
// batch 0, so that each node appears once per call.
//
// Open addressing with linear probing over a power-of-two array, at most half full, hashed
// with the process's secret key (keyed_hash.hpp) so that chosen ids cannot crowd one probe run.
// Local indices come from the caller (the order nodes are first reached), never from the
// layout, so no result depends on the hash.
class NodeTable {
public:
    struct Found {
        int64_t local;
        bool inserted;
    };

    // Empty, keeping its room.
    void clear() {
        if (slots_.size() < 16) {
            slots_.assign(16, Slot{0, 0, -1});
            bits_ = 4;
        } else if (size_ > 0) {
            std::fill(slots_.begin(), slots_.end(), Slot{0, 0, -1});
        }
        size_ = 0;
        key_ = hash_key();
    }

    // At the end of a call: lets go of a table far larger than the call needed.
    void trim() {
        most_ = std::max(most_, size_);
        if (slots_.size() > 8 * most_ + 1024) {
            std::vector<Slot>().swap(slots_);
            bits_ = 4;
            size_ = 0;
        }
        most_ = 0;
    }

    // The local index of (batch, node), or `fresh` when the pair is new (then inserted).
    Found insert(int64_t batch, int64_t node, int64_t fresh) {
        if (2 * (size_ + 1) > slots_.size()) {
            grow();
        }
        const uint64_t mask = slots_.size() - 1;
        for (uint64_t i = slot_of(batch, node);; i = (i + 1) & mask) {
            Slot &slot = slots_[i];
            if (slot.local < 0) {
                slot = Slot{batch, node, fresh};
                ++size_;
                return Found{fresh, true};
            }
            if (slot.node == node && slot.batch == batch) {
                return Found{slot.local, false};
            }
        }
    }

    // The local index of (batch, node); -1 when absent.
    int64_t find(int64_t batch, int64_t node) const {
        const uint64_t mask = slots_.size() - 1;
        for (uint64_t i = slot_of(batch, node);; i = (i + 1) & mask) {
            const Slot &slot = slots_[i];
            if (slot.local < 0 || (slot.node == node && slot.batch == batch)) {
                return slot.local;
            }
        }
    }

    size_t size() const { return size_; }
    size_t bytes() const { return slots_.capacity() * sizeof(Slot); }

private:
    struct Slot {
        int64_t batch;
        int64_t node;
        int64_t local;  // negative: empty
    };

    uint64_t slot_of(int64_t batch, int64_t node) const {
        const uint64_t value =
            static_cast<uint64_t>(node) ^ (static_cast<uint64_t>(batch) * 0x9E3779B97F4A7C15ULL);
        return keyed_slot(value, key_, bits_);
    }

    void grow() {
        std::vector<Slot> old;
        old.swap(slots_);
        ++bits_;
        slots_.assign(size_t{1} << bits_, Slot{0, 0, -1});
        const uint64_t mask = slots_.size() - 1;
        for (const Slot &slot : old) {
            if (slot.local >= 0) {
                uint64_t i = slot_of(slot.batch, slot.node);
                while (slots_[i].local >= 0) {
                    i = (i + 1) & mask;
                }
                slots_[i] = slot;
            }
        }
    }

    std::vector<Slot> slots_;
    uint32_t bits_ = 4;
    size_t size_ = 0;
    size_t most_ = 0;  // the most entries of the current call
    HashKey key_{};
};

}  // namespace velmora
