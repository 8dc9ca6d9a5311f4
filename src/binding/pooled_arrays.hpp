#pragma once

// The companion's result arrays: their memory, blocks kept from call to call (ArrayPool), NumPy
// arrays over them (PooledArrays), and the form of a call's results that uses them
// (PooledResults: besides, edges in one (2, E) array per type, edge ids, arrays that the call
// wrote in place, and large copies made on the sampler's threads).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "binding/results.hpp"
#include "call/sample_request.hpp"
#include "graph/int64_list.hpp"
#include "threads/parallel_passes.hpp"

namespace velmora {

namespace py = pybind11;

// Memory for the large result arrays of a sampler's calls, kept once an array lets go of it,
// for the arrays of later calls. Arrays of megabytes made afresh for every call come from fresh
// pages: a page fault for every 4 KiB that the call's threads write, all at once, while here
// the pages of the last calls are there already. Blocks may come back from any thread, after
// the sampler is gone too (whoever holds the last of them holds the pool).
class ArrayPool {
public:
    ArrayPool() = default;
    ArrayPool(const ArrayPool &) = delete;
    ArrayPool &operator=(const ArrayPool &) = delete;
    ~ArrayPool() {
        for (const Block &block : kept_) {
            std::free(block.data);
        }
    }

    struct Block {
        void *data;
        size_t capacity;
    };

    // A block of at least `bytes`: the smallest kept one large enough, unless it is more than
    // twice as large (a small array would hold it for as long as its caller holds the array),
    // else a new one.
    Block take(size_t bytes) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            auto best = kept_.end();
            for (auto it = kept_.begin(); it != kept_.end(); ++it) {
                if (it->capacity >= bytes && it->capacity / 2 <= bytes &&
                    (best == kept_.end() || it->capacity < best->capacity)) {
                    best = it;
                }
            }
            if (best != kept_.end()) {
                const Block block = *best;
                *best = kept_.back();
                kept_.pop_back();
                kept_bytes_ -= block.capacity;
                return block;
            }
        }
        void *data = std::malloc(bytes);
        if (!data) {
            throw std::bad_alloc();
        }
        return Block{data, bytes};
    }

    // A block whose array let go of it: kept while the pool keeps no more than its bound.
    void give(Block block) noexcept {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            // (Never grows the list: this runs where an array is freed, which cannot fail.)
            if (kept_bytes_ + block.capacity <= bound_ && kept_.size() < kept_.capacity()) {
                kept_.push_back(block);
                kept_bytes_ += block.capacity;
                return;
            }
        }
        std::free(block.data);
    }

    // Called when a call ends, `bytes` the blocks it took (none if it failed): the pool keeps
    // up to twice that, for the blocks of the call whose arrays its caller still holds and of
    // the next one, and lets go of the largest kept blocks beyond it, so that what it keeps
    // follows the last call, as the sampler's own working state does.
    void set_bound(size_t bytes) noexcept {
        const std::lock_guard<std::mutex> lock(mutex_);
        bound_ = 2 * bytes;
        std::sort(kept_.begin(), kept_.end(),
                  [](const Block &a, const Block &b) { return a.capacity < b.capacity; });
        while (kept_bytes_ > bound_) {
            std::free(kept_.back().data);
            kept_bytes_ -= kept_.back().capacity;
            kept_.pop_back();
        }
        // Room for every block the bound allows; without it, give() lets blocks go.
        try {
            kept_.reserve(bound_ / kMinBytes + 1);
        } catch (const std::bad_alloc &) {
        }
    }

    size_t kept_bytes() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return kept_bytes_;
    }

    // Arrays smaller than this are made the usual way: the allocator keeps their memory anyway.
    static constexpr size_t kMinBytes = size_t{1} << 16;

private:
    std::mutex mutex_;
    std::vector<Block> kept_;
    size_t kept_bytes_ = 0;
    size_t bound_ = 0;
};

// Fresh result arrays whose large ones take their memory from an ArrayPool, through NumPy's
// allocator hook: they own their data, as any NumPy array does, and give it back to the pool
// when NumPy frees them. With a NumPy too old for the hook, every array is made the usual way.
// Made, used and destroyed with the interpreter lock held.
class PooledArrays {
public:
    PooledArrays();
    PooledArrays(const PooledArrays &) = delete;
    PooledArrays &operator=(const PooledArrays &) = delete;
    // The arrays still held give their memory back to the system once their sampler is gone:
    // no later call would use it.
    ~PooledArrays() { pool_->set_bound(0); }

    // A writable, C-contiguous int64 array of `shape`, of `count` items; `taken` grows by the
    // bytes it took from the pool.
    py::array_t<int64_t> make(std::initializer_list<py::ssize_t> shape, size_t count,
                              size_t &taken);

    ArrayPool &pool() const { return *pool_; }

private:
    std::shared_ptr<ArrayPool> pool_ = std::make_shared<ArrayPool>();
    py::object handler_;  // NumPy's "mem_handler" capsule over pool_; none: no hook
    PyObject *(*set_handler_)(PyObject *) = nullptr;
};

// The arrays that a call wrote its results into (SampleRequest::lend_result_room): by node type
// slot, and by edge type key slot. With edge_index, `rows` holds the (2, E) arrays.
struct LentArrays {
    std::vector<py::array_t<int64_t>> node_ids;
    std::vector<py::array_t<int64_t>> node_batches;
    std::vector<py::array_t<int64_t>> rows;
    std::vector<py::array_t<int64_t>> cols;
    std::vector<py::array_t<int64_t>> edge_ids;
};

// What the companion's call asks of its result arrays besides velmora's.
struct PooledResultOptions {
    // One C-contiguous (2, E) array per edge type, the rows over the cols, in place of the
    // two dictionaries rows and cols.
    bool edge_index = false;
    // The row position of every sampled edge, per edge type key slot, for a dictionary of its
    // own; null: none. (The sampler's lists, kept from call to call: never emptied here.)
    const std::vector<Int64List> *edge_ids = nullptr;
    // The arrays that the call wrote in place; null: the results are in the call's lists.
    const LentArrays *lent = nullptr;
};

// The large arrays take their memory from `pool` (the bytes they took are added to
// `pooled_bytes`), the call's lists keep theirs for the next call, and with `passes` of more
// than one thread the copies wait for finish(), where a large result is copied on the threads,
// without the interpreter lock.
class PooledResults final : public ResultForm {
public:
    PooledResults(PooledArrays &pool, size_t &pooled_bytes, ParallelPasses &passes,
                  const PooledResultOptions &options)
        : pool_(pool),
          pooled_bytes_(pooled_bytes),
          passes_(passes.threads_in_use() > 1 ? &passes : nullptr),
          options_(options) {
        if (options.edge_ids != nullptr) {
            edge_ids.emplace();
        }
    }

    py::array_t<int64_t> nodes_of(SampleResults &results, size_t slot,
                                  int64_t NodeRef::*field) override;
    void add_edges(SampleResults &results, size_t slot, const py::str &key,
                   ResultDicts &out) override;
    void finish() override;

    // The edge ids by edge type key, in the order of the other dictionaries; none without.
    std::optional<py::dict> edge_ids;

private:
    // One core copies a megabyte in about 100 us; waking the sleeping threads takes tens of
    // microseconds, and the copy waits for the last of them: below this, one core is faster.
    static constexpr size_t kParallelItems = (size_t{1} << 21) / sizeof(int64_t);

    py::array_t<int64_t> make(std::initializer_list<py::ssize_t> shape, size_t count) override {
        return pool_.make(shape, count, pooled_bytes_);
    }
    void add(const Copy &copy) override;
    void release(Int64List & /*list*/) override {}

    PooledArrays &pool_;
    size_t &pooled_bytes_;
    ParallelPasses *passes_;  // null: every copy is made at once
    PooledResultOptions options_;
    std::vector<Copy> copies_;
    size_t total_ = 0;
};

}  // namespace velmora
