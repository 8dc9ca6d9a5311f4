// The result lists of a sample call, handed over as they are.

#include <utility>

#include "sampler/neighbor_sampler.hpp"

namespace velmora {

SampleResult NeighborSampler::take_results() {
    SampleResult result{std::move(num_sampled_nodes), std::move(sampled_batch),
                        std::move(sampled_nodes),     std::move(num_sampled_edges),
                        std::move(sampled_cols),      std::move(sampled_rows)};
    release_scratch();
    return result;
}

}  // namespace velmora
