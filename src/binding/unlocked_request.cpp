#include "binding/unlocked_request.hpp"

#include <utility>

#include "call/call_state.hpp"
#include "threads/parallel_passes.hpp"

namespace velmora {

SeedLengths UnlockedRequest::check_arguments() {
    held_sampler_ = true;
    if (options_.use_passes) {
        self_.passes.configure(options_.strategy, options_.edge_ids);
    }
    if (!options_.edge_ids) {
        // A call without ids uses none of the lists kept for them: by the rule of the working
        // state it lets them go, or one large call with ids would hold its lists through every
        // later call without.
        for (Int64List &ids : self_.edge_ids) {
            trim_kept(ids, 0);
        }
    }
    const py::gil_scoped_acquire gil;
    return request_.check_arguments();
}

void UnlockedRequest::check_stop() {
    if (knows_thread_ && !on_main_thread_) {
        return;
    }
    const py::gil_scoped_acquire gil;
    if (!knows_thread_) {
        // Handlers run on the main thread alone: a call on another thread has nothing to ask,
        // and does not take the lock again to ask it.
        const py::module_ threading = py::module_::import("threading");
        on_main_thread_ = threading.attr("main_thread")().is(threading.attr("current_thread")());
        knows_thread_ = true;
        if (!on_main_thread_) {
            return;
        }
    }
    if (PyErr_CheckSignals() != 0) {
        throw py::error_already_set();
    }
}

bool UnlockedRequest::lend_result_room(const ResultSizes &sizes, ResultRoom &room) {
    const py::gil_scoped_acquire gil;
    const auto make = [this](std::initializer_list<py::ssize_t> shape, size_t count,
                             std::vector<py::array_t<int64_t>> &arrays) {
        arrays.push_back(self_.arrays.make(shape, count, pooled_));
        return arrays.back().mutable_data();
    };
    for (const int64_t n : sizes.nodes) {
        const auto count = static_cast<size_t>(n);
        room.node_ids.push_back(make({n}, count, lent_.node_ids));
        room.node_batches.push_back(make({n}, count, lent_.node_batches));
    }
    for (const int64_t n : sizes.edges) {
        const auto count = static_cast<size_t>(n);
        if (options_.edge_index) {
            // rows over cols, in one C-contiguous (2, E) array
            int64_t *data = make({2, n}, 2 * count, lent_.rows);
            room.rows.push_back(data);
            room.cols.push_back(data + n);
        } else {
            room.rows.push_back(make({n}, count, lent_.rows));
            room.cols.push_back(make({n}, count, lent_.cols));
        }
        if (options_.edge_ids) {
            room.edge_ids.push_back(make({n}, count, lent_.edge_ids));
        }
    }
    return true;
}

void UnlockedRequest::deliver(SampleResults &results) {
    const py::gil_scoped_acquire gil;
    ResultOptions options;
    options.edge_index = options_.edge_index;
    options.edge_ids = options_.edge_ids;
    options.lent = results.in_lent_room ? &lent_ : nullptr;
    // (Also when a sampler with threads ran the call on the calling thread.)
    const bool plain = self_.passes.num_threads() <= 1 || !self_.passes.in_call();
    if (options.edge_ids || options.edge_index || !plain || options.lent) {
        // Large arrays over the memory of earlier calls' arrays, copied on the threads. A plain
        // call of velmora's six dictionaries converts as velmora does instead: each list is
        // let go of once its array is made, so that the next array can take its memory
        // instead of faulting fresh pages in (a few percent of a call with a large result).
        options.pool = &self_.arrays;
        options.pooled_bytes = &pooled_;
        options.passes = &self_.passes;
    }
    ResultDicts dicts = to_python(self_.sampler, results, options);
    const size_t count = (options_.edge_index ? size_t{5} : size_t{6}) + (dicts.edge_ids ? 1U : 0U);
    py::tuple out(count);
    size_t at = 0;
    out[at++] = dicts.rows;
    if (!options_.edge_index) {
        out[at++] = dicts.cols;
    }
    for (const py::dict *d :
         {&dicts.nodes, &dicts.batch, &dicts.num_sampled_nodes, &dicts.num_sampled_edges}) {
        out[at++] = *d;
    }
    if (dicts.edge_ids) {
        out[at++] = *dicts.edge_ids;
    }
    result_ = std::move(out);
    delivered_ = true;
}

}  // namespace velmora
