#pragma once

// The result dictionaries of a sample call, for both extension modules: velmora's six
// dictionaries of fresh arrays by default, and the companion sampler's forms (one (2, E) array
// per edge type, edge ids, arrays written in place, pooled memory, copies on threads) as
// options.

#include <cstddef>
#include <optional>
#include <tuple>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "call/sample_request.hpp"
#include "graph/int64_list.hpp"
#include "graph/neighbor_sampler.hpp"

namespace velmora {

namespace py = pybind11;

class ParallelPasses;
class PooledArrays;

// The arrays that a call wrote its results into (SampleRequest::lend_result_room): by node type
// slot, and by edge type key slot. With edge_index, `rows` holds the (2, E) arrays.
struct LentArrays {
    std::vector<py::array_t<int64_t>> node_ids;
    std::vector<py::array_t<int64_t>> node_batches;
    std::vector<py::array_t<int64_t>> rows;
    std::vector<py::array_t<int64_t>> cols;
    std::vector<py::array_t<int64_t>> edge_ids;
};

// How a call's results become arrays. The defaults are velmora's.
struct ResultOptions {
    // One C-contiguous (2, E) array per edge type, the rows over the cols, in place of the
    // two dictionaries rows and cols.
    bool edge_index = false;
    // The row position of every sampled edge, per edge type key slot, for a dictionary of its
    // own; null: none. (The sampler's lists, kept from call to call: never emptied here.)
    const std::vector<Int64List> *edge_ids = nullptr;
    // The arrays that the call wrote in place; null: the results are in the call's lists.
    const LentArrays *lent = nullptr;
    // The companion's memory. With `pool`, the large arrays take their memory from it (the
    // bytes they took are added to `pooled_bytes`), the call's lists keep theirs for the next
    // call, and with `passes` of more than one thread a large result is copied on the threads,
    // without the interpreter lock. Without, every array is made the usual way, and each edge
    // list is let go of as soon as it is copied, so that a list and its copy are held for one
    // list at a time, never for the whole result.
    PooledArrays *pool = nullptr;
    size_t *pooled_bytes = nullptr;
    ParallelPasses *passes = nullptr;
};

// The dictionaries, keyed by type name in the order of node_types or edge_types (a repeated
// name keeps the place of its first occurrence). `cols` is empty with edge_index; `edge_ids`
// is there with edge ids alone.
struct ResultDicts {
    py::dict rows;
    py::dict cols;
    py::dict nodes;
    py::dict batch;
    py::dict num_sampled_nodes;
    py::dict num_sampled_edges;
    std::optional<py::dict> edge_ids;
};

// Converts the results of a call of `sampler`. Requires the interpreter lock.
ResultDicts to_python(const NeighborSampler &sampler, SampleResults &results,
                      const ResultOptions &options = {});

// rows, cols, nodes, batch, num_sampled_nodes, num_sampled_edges: what velmora's sample returns.
using PythonResult = std::tuple<py::dict, py::dict, py::dict, py::dict, py::dict, py::dict>;

inline PythonResult six_dicts(ResultDicts &&dicts) {
    return PythonResult{std::move(dicts.rows),
                        std::move(dicts.cols),
                        std::move(dicts.nodes),
                        std::move(dicts.batch),
                        std::move(dicts.num_sampled_nodes),
                        std::move(dicts.num_sampled_edges)};
}

}  // namespace velmora
