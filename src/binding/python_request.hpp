#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "binding/results.hpp"
#include "call/sample_request.hpp"
#include "graph/neighbor_sampler.hpp"

namespace velmora {

namespace py = pybind11;

// The arguments of a sample call that both extension modules' samplers take, as Python gave
// them; they outlive the call.
struct SampleArguments {
    const py::dict &num_neighbors;
    const py::dict &sampling_time_offsets;
    const std::string &entity_table;
    const py::array &seed_node;
    const py::array &seed_time;
};

// The Python arguments of one sample call, read as the call asks for them, with the interpreter
// lock held throughout (it is let go of only while the call waits for another thread's). Lives
// for one call: it owns the copies of seed arrays of another layout.
class PythonSampleRequest final : public SampleRequest {
public:
    PythonSampleRequest(const NeighborSampler &sampler, const SampleArguments &arguments)
        : sampler_(sampler),
          edge_type_keys_(sampler.edge_keys()),
          edge_key_slots_(sampler.edge_key_slots()),
          num_neighbors_(arguments.num_neighbors),
          sampling_time_offsets_(arguments.sampling_time_offsets),
          seed_node_(arguments.seed_node),
          seed_time_(arguments.seed_time) {
        keys_.reserve(edge_type_keys_.size());
        plain_fan_out_lists_.resize(edge_type_keys_.size());
    }

    void lock_waiting(std::mutex &call_mutex) override;
    SeedLengths check_arguments() override;
    EdgeTypeRequest edge_type(size_t edge) override;
    Seeds seeds() override;
    Int64View seed_times() override;
    HopParameters hop_parameters(size_t edge, uint64_t hop, uint64_t num_hops) override;
    bool hop_reads_run_no_code() override;
    void deliver(SampleResults &results) override;

    // velmora's six result dictionaries, once the call has delivered them.
    PythonResult take_result() { return std::move(*result_); }

private:
    const NeighborSampler &sampler_;
    const std::vector<std::string> &edge_type_keys_;  // the sampler's, by edge type
    const std::unordered_map<std::string, size_t> &edge_key_slots_;
    const py::dict &num_neighbors_;
    const py::dict &sampling_time_offsets_;
    const py::array &seed_node_;
    const py::array &seed_time_;
    std::vector<py::str> keys_;  // the keys as Python strings, made by the edge type pass
    // Per edge type: the fan-out list that setup read from num_neighbors when it is a list or
    // tuple of plain ints, which a hop then reads one entry of instead of converting it whole
    // (a call of H hops would otherwise cost H^2); null otherwise.
    std::vector<py::object> plain_fan_out_lists_;
    py::object seed_node_owner_;
    py::object seed_time_owner_;
    std::optional<PythonResult> result_;  // none until delivered
};

}  // namespace velmora
