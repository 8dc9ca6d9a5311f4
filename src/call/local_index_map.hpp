#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "call/keyed_hash.hpp"
#include "graph/int64_list.hpp"

namespace velmora {

// A node reached during one sample call: the seed it belongs to and its global id.
struct NodeRef {
    int64_t batch;
    int64_t node;
};

// A list of reached nodes. resize() leaves new entries unwritten: the threaded loop sizes a
// type's list for a pass and its tasks then write their nodes in place, which zero-filling would
// write twice. Only the single-threaded loop appends with push_back (the threaded one writes
// through pointers), so that push_back is inlined alike in every module that links the engine,
// whatever else the module samples with.
using NodeList = std::vector<NodeRef, DefaultInitAllocator<NodeRef>>;

// One entry of a LocalIndexMap table.
struct LocalIndexSlot {
    int64_t node;
    int64_t local;  // negative: empty
};

// The memory of the LocalIndexMap tables of a call: bump allocation from chunks, so that the
// tables of consecutive batches lie next to each other, and nothing is freed entry by entry.
//
// The chunks outlive the call: a training loop makes millions of similar calls, and memory
// handed back to the system at the end of each one comes back as fresh pages (a page fault
// each) in the next. `rewind` makes every chunk free again for the next call; `trim` frees the
// chunks that the call just ended did not reach, so what stays is what the last call used.
class LocalIndexArena {
public:
    LocalIndexSlot *allocate(uint64_t n) {
        if (n > left_) {
            // The next kept chunk if it is large enough, else a new one in its place.
            if (used_ == chunks_.size() || chunks_[used_].size < n) {
                const uint64_t size = std::max<uint64_t>(n, next_size());
                chunks_.insert(
                    chunks_.begin() + static_cast<std::ptrdiff_t>(used_),
                    Chunk{std::unique_ptr<LocalIndexSlot[]>(new LocalIndexSlot[size]), size});
            }
            next_ = chunks_[used_].data.get();
            left_ = chunks_[used_].size;
            ++used_;
        }
        LocalIndexSlot *slots = next_;
        next_ += n;
        left_ -= n;
        taken_ += n;
        return slots;
    }

    void rewind() {
        used_ = 0;
        next_ = nullptr;
        left_ = 0;
        taken_ = 0;
    }

    void trim() {
        chunks_.resize(used_);
        rewind();
    }

    // trim() for an arena whose share of a call's tables varies from call to call (one of the
    // threaded loop's, whose threads take whichever batches come next): the chunks after those
    // the call reached stay as long as all kept chunks hold at most `room` slots, so that a
    // thread whose share grows in the next call finds room instead of faulting fresh pages in.
    void trim_keeping(uint64_t room) {
        uint64_t kept = 0;
        size_t keep = 0;
        for (; keep < chunks_.size(); ++keep) {
            if (keep >= used_ && kept + chunks_[keep].size > room) {
                break;
            }
            kept += chunks_[keep].size;
        }
        chunks_.resize(keep);
        rewind();
    }

    uint64_t taken() const { return taken_; }  // slots handed out since the last rewind

    size_t bytes() const {
        size_t total = 0;
        for (const Chunk &chunk : chunks_) {
            total += chunk.size * sizeof(LocalIndexSlot);
        }
        return total;
    }

private:
    struct Chunk {
        std::unique_ptr<LocalIndexSlot[]> data;
        uint64_t size;
    };

    // Each new chunk is as large as all before it (4 KiB at first, 16 MiB at most), so a call
    // needs few of them.
    uint64_t next_size() const {
        uint64_t total = 0;
        for (const Chunk &chunk : chunks_) {
            total += chunk.size;
        }
        return std::min<uint64_t>(std::max<uint64_t>(total, 256), uint64_t{1} << 20);
    }

    std::vector<Chunk> chunks_;
    size_t used_ = 0;  // chunks [0, used_) hold this call's tables
    LocalIndexSlot *next_ = nullptr;
    uint64_t left_ = 0;
    uint64_t taken_ = 0;  // slots handed out since the last rewind
};

// One batch's table of (node id, local index): open addressing, linear probing, a power-of-two
// number of slots, at most half full. Every loop de-duplicates a batch's neighbours in one: the
// plain loop through LocalIndexMap, the threaded loops with a table per batch of their own
// (each batch belongs to one task for a whole pass, so its table needs no lock). Its slots are
// carved from a LocalIndexArena; a table that fills up moves to a slot array at least twice its
// size and leaves the old one behind. It starts with no slots, so that a batch that reaches no
// node of a type costs no table, and grows to two slots, so that one that reaches a single node
// costs 32 bytes, not 256.
//
// The slot of a node depends on the hash key (keyed_hash.hpp), a secret of the process, so that
// the probe runs stay short whichever ids the caller chose; no local index depends on it.
struct BatchTable {
    struct Found {
        LocalIndexSlot *slot;
        bool inserted;
    };

    LocalIndexSlot *slots = nullptr;
    uint64_t size = 0;
    uint32_t bits = 0;  // log2 of the slot count; 0 with no slots, so the first reserve grows

    // Room for `more` (at least one) new entries without a rehash between them: one move of the
    // table for a frontier node's neighbours instead of several.
    void reserve(uint64_t more, const HashKey &key, LocalIndexArena &arena) {
        if ((size + more) * 2 > (uint64_t{1} << bits)) {
            grow(size + more, key, arena);
        }
    }

    // The slot of `node`; a node not yet in the table gets one, with local index `fresh`.
    // REQUIRES: room made by reserve().
    Found insert_reserved(int64_t node, int64_t fresh, const HashKey &key) {
        const uint64_t mask = (uint64_t{1} << bits) - 1;
        uint64_t i = keyed_slot(static_cast<uint64_t>(node), key, bits);
        while (true) {
            LocalIndexSlot &slot = slots[i];
            if (slot.local < 0) {
                slot = LocalIndexSlot{node, fresh};
                ++size;
                return Found{&slot, true};
            }
            if (slot.node == node) {
                return Found{&slot, false};
            }
            i = (i + 1) & mask;
        }
    }

    // The local index of `node`, or -1 when the table does not hold it.
    int64_t find(int64_t node, const HashKey &key) const {
        if (bits == 0) {
            return -1;
        }
        const uint64_t mask = (uint64_t{1} << bits) - 1;
        for (uint64_t i = keyed_slot(static_cast<uint64_t>(node), key, bits);; i = (i + 1) & mask) {
            const LocalIndexSlot &slot = slots[i];
            if (slot.local < 0 || slot.node == node) {
                return slot.local;
            }
        }
    }

private:
    // Moves the table to a slot array with room for `entries` at most half full (at least twice
    // its size, four times while it is small). The caller reserves a frontier node's neighbours
    // at once, so a table grows at most once per frontier node of its batch.
    void grow(uint64_t entries, const HashKey &key, LocalIndexArena &arena) {
        uint32_t grown = bits == 0 ? kInitialBits : bits + (bits < kQuickGrowthBits ? 2 : 1);
        while ((uint64_t{1} << grown) < entries * 2) {
            ++grown;
        }
        const uint64_t capacity = uint64_t{1} << grown;
        LocalIndexSlot *moved = arena.allocate(capacity);
        std::memset(static_cast<void *>(moved), 0xFF, capacity * sizeof(LocalIndexSlot));
        const uint64_t mask = capacity - 1;
        if (bits != 0) {
            for (uint64_t j = 0, n = uint64_t{1} << bits; j < n; ++j) {
                if (slots[j].local >= 0) {
                    uint64_t i = keyed_slot(static_cast<uint64_t>(slots[j].node), key, grown);
                    while (moved[i].local >= 0) {
                        i = (i + 1) & mask;
                    }
                    moved[i] = slots[j];
                }
            }
        }
        slots = moved;
        bits = grown;
    }

    static constexpr uint32_t kInitialBits = 1;  // 2 slots, for 1 entry
    // A table below 256 slots grows fourfold, a larger one twofold. Most batches of a call reach
    // a few dozen nodes, one frontier node at a time, and each growth rehashes every slot: the
    // fourfold step halves those rehashes where they cost the most; the large tables of deep
    // subgraphs grow twofold, to at most four slots per entry, so that their memory stays close
    // to what they hold.
    static constexpr uint32_t kQuickGrowthBits = 8;
};

// Per call and node type, the map from (batch, node id) to local index.
//
// De-duplication is the one hash lookup on every sampled edge, so its cost is mostly where the
// entries lie. Seeds are independent and the hop loop visits frontier nodes batch by batch, so
// the map is one small BatchTable per batch: the lookups of one seed's subgraph stay within a
// few cache lines instead of hitting one table the size of the whole call at random. A table
// that moves leaves its old slots behind (at most as much again as the live tables).
//
// Seeds are not stored: batch b's seed is (b, seeds[b]) with local index b, so a call with many
// seeds and few hops allocates no table at all (a call of many seeds with a neighbour or two
// each would otherwise hold several times its result in tables).
//
// Local indices come from `count`, never from the table's layout, so no result depends on the
// hash function.
class LocalIndexMap {
public:
    struct Found {
        int64_t local;
        bool inserted;
    };

    // Empties the map for a call over batches [0, num_batches), keeping its memory; `seeds`, when
    // given, is the node list whose first num_batches entries are the seeds of the batches,
    // which take local indices 0 .. num_batches - 1. It is read where a batch is looked up, so
    // it may grow (and move) during the call.
    void start(int64_t num_batches, const NodeList *seeds, LocalIndexArena *arena) {
        num_batches_ = num_batches;
        arena_ = arena;
        key_ = hash_key();
        tables_.clear();
        seeds_ = seeds;
        count = seeds != nullptr ? num_batches : 0;
    }

    // At the end of a call: lets go of memory far beyond what the call used.
    void trim() {
        if (tables_.capacity() > 4 * tables_.size() + 64) {
            std::vector<Table>().swap(tables_);
        }
        tables_.clear();
        seeds_ = nullptr;
    }

    // The bytes of the per-batch table heads, kept from call to call (their slots are the
    // arena's).
    size_t bytes() const { return tables_.capacity() * sizeof(Table); }

    class Batch;

    // The entries of one batch, for a run of lookups made for one frontier node.
    Batch batch(int64_t batch);

    // The local index of (batch, node); a pair not seen before gets `count`, which then grows.
    // `batch` lies in [0, num_batches).
    Found insert(int64_t batch, int64_t node);

    // Number of entries, seeds included; the local index that the next new node receives.
    int64_t count = 0;

private:
    using Table = BatchTable;

    int64_t num_batches_ = 0;
    HashKey key_{};  // of the hash
    const NodeList *seeds_ = nullptr;
    std::vector<Table> tables_;  // by batch; sized at the first insert
    LocalIndexArena *arena_ = nullptr;
};

class LocalIndexMap::Batch {
public:
    // Room for `more` new entries without a rehash between them: one move of the table for a
    // frontier node's neighbours instead of several.
    void reserve(uint64_t more) { table_.reserve(more, key_, *map_.arena_); }

    Found insert(int64_t node) {
        reserve(1);
        return insert_reserved(node);
    }

    // insert() within room made by reserve().
    Found insert_reserved(int64_t node) {
        // The id first: it is in a register, the flag would be loaded for every edge.
        if (node == seed_ && has_seed_) {
            return Found{batch_, false};
        }
        const BatchTable::Found found = table_.insert_reserved(node, map_.count, key_);
        if (found.inserted) {
            return Found{map_.count++, true};
        }
        return Found{found.slot->local, false};
    }

    // The local index of `node` in this batch, or -1 when the batch has not reached it.
    int64_t find(int64_t node) const {
        if (has_seed_ && node == seed_) {
            return batch_;
        }
        return table_.find(node, key_);
    }

private:
    friend class LocalIndexMap;
    Batch(LocalIndexMap &map, Table &table, int64_t batch, bool has_seed, int64_t seed)
        : map_(map),
          table_(table),
          batch_(batch),
          has_seed_(has_seed),
          seed_(seed),
          key_(map.key_) {}

    LocalIndexMap &map_;
    Table &table_;
    int64_t batch_;
    bool has_seed_;
    int64_t seed_;
    HashKey key_;  // the map's, held here so that the lookup loop keeps it in a register
};

inline LocalIndexMap::Batch LocalIndexMap::batch(int64_t batch) {
    if (tables_.empty()) {
        tables_.assign(static_cast<size_t>(num_batches_), Table{});  // once per call
    }
    const auto b = static_cast<size_t>(batch);
    return Batch(*this, tables_[b], batch, seeds_ != nullptr,
                 seeds_ != nullptr ? (*seeds_)[b].node : 0);
}

inline LocalIndexMap::Found LocalIndexMap::insert(int64_t batch, int64_t node) {
    return this->batch(batch).insert(node);
}

}  // namespace velmora
