#pragma once

// The companion sampler's form of a call's results: arrays over pooled memory, edges in one
// (2, E) array per type, edge ids, arrays that the call wrote in place, and large copies made
// on the sampler's threads.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "binding/pooled_arrays.hpp"
#include "binding/results.hpp"
#include "call/sample_request.hpp"
#include "graph/int64_list.hpp"
#include "threads/parallel_passes.hpp"

namespace velmora {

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
