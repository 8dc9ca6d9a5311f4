#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include <pybind11/pybind11.h>

#include "binding/python_request.hpp"
#include "binding/results.hpp"
#include "binding/threaded_sampler.hpp"
#include "call/sample_request.hpp"
#include "graph/int64_list.hpp"

namespace velmora {

namespace py = pybind11;

// What one call of the companion's sampler asks of its loops and of its results. It is handed
// to the threaded loop by the call's first read, which runs once the call holds the sampler:
// a call of another thread may be running until then.
struct CallOptions {
    bool use_passes;  // the frontier loop is the passes' (velmora's loop, spread over threads)
    TemporalStrategy strategy;
    std::vector<Int64List> *edge_ids;  // where the edge ids go; null: not kept
    bool edge_index;                   // (2, E) arrays in place of rows and cols
};

// velmora's request over the same Python arguments, read with the interpreter lock taken back
// for every read. The call runs without it, so waiting for another thread's call on the same
// sampler needs no release. Its results take the companion's forms, over pooled memory.
class UnlockedRequest final : public SampleRequest {
public:
    UnlockedRequest(ThreadedSampler &self, PythonSampleRequest &request, CallOptions options)
        : self_(self), request_(request), options_(options) {}
    UnlockedRequest(const UnlockedRequest &) = delete;
    UnlockedRequest &operator=(const UnlockedRequest &) = delete;
    // What the pool keeps follows the last call that held the sampler: the blocks its arrays
    // took, none if it failed.
    ~UnlockedRequest() {
        if (held_sampler_) {
            self_.arrays.pool().set_bound(delivered_ ? pooled_ : 0);
        }
    }

    void lock_waiting(std::mutex &call_mutex) override { call_mutex.lock(); }
    SeedLengths check_arguments() override;
    EdgeTypeRequest edge_type(size_t edge) override {
        const py::gil_scoped_acquire gil;
        return request_.edge_type(edge);
    }
    Seeds seeds() override {
        const py::gil_scoped_acquire gil;
        return request_.seeds();
    }
    Int64View seed_times() override {
        const py::gil_scoped_acquire gil;
        return request_.seed_times();
    }
    HopParameters hop_parameters(size_t edge, uint64_t hop, uint64_t num_hops) override {
        const py::gil_scoped_acquire gil;
        return request_.hop_parameters(edge, hop, num_hops);
    }
    bool hop_reads_run_no_code() override {
        const py::gil_scoped_acquire gil;
        return request_.hop_reads_run_no_code();
    }
    bool lend_result_room(const ResultSizes &sizes, ResultRoom &room) override;
    void deliver(SampleResults &results) override;
    // A call runs without the interpreter lock, so that the interpreter could not run a
    // signal's handler until it ended: Ctrl-C in a call of seconds would wait for it. The call
    // asks from time to time, and a handler that raises (KeyboardInterrupt) stops it.
    bool stops_on_request() override { return true; }
    void check_stop() override;

    // The result tuple, once the call has delivered it.
    py::tuple take_result() { return std::move(result_); }

private:
    ThreadedSampler &self_;
    PythonSampleRequest &request_;
    CallOptions options_;
    size_t pooled_ = 0;  // bytes, that this call's arrays took from the pool
    bool held_sampler_ = false;
    bool delivered_ = false;
    bool knows_thread_ = false;  // whether the call runs on the main thread is known
    bool on_main_thread_ = false;
    LentArrays lent_;
    py::tuple result_;
};

}  // namespace velmora
