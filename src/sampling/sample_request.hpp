#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "sampler/int64_view.hpp"

namespace velmora {

// What one hop reads from the request for one edge type, before its frontier loop.
struct HopParameters {
    bool is_window = false;
    int64_t fan_out = 0;                   // count-based
    std::optional<int64_t> start_offset;   // window; none: no lower bound
    int64_t end_offset = 0;                // window
};

// How setup sees one edge type of the call: count-based or window, and the size of its table.
struct EdgeTypeRequest {
    bool is_window = false;
    uint64_t num_rows = 0;    // entries of its fan-out list, or rows of its window table
    int64_t num_columns = 0;  // window table: entries per row
};

// The lengths of seed_node and seed_time.
struct SeedLengths {
    int64_t nodes = 0;
    int64_t times = 0;
};

// The seeds as a call places them, and the length of seed_time at that point.
struct Seeds {
    Int64View nodes;
    int64_t num_times = 0;
};

// The arguments of one sample call besides the entity table, as the call reads them: each at
// the point where the call needs it, so that a caller whose arguments are Python objects (whose
// lookups run Python code, which can change what a later read sees) is read in one fixed order.
// The call asks, in this order and never again after an exception:
//   lock_waiting          only when another thread's call on the sampler is running;
//   check_arguments       once;
//   edge_type(e)          for every edge type e, in order;
//   seeds                 once; seed_times at most once after it;
//   hop_parameters(e, ...) for every hop, for every edge type e, in order.
// An exception thrown by any of them ends the call and passes through unchanged. Views handed
// out stay valid until the call ends.
class SampleRequest {
public:
    // Locks `call_mutex`, held by another thread's running call. A caller that holds a lock the
    // running call may need (the interpreter lock) lets go of it while it waits.
    virtual void lock_waiting(std::mutex &call_mutex) = 0;

    // The checks that come before anything else, so that a call refused here changes nothing.
    virtual SeedLengths check_arguments() = 0;

    // Whether edge type `edge` is count-based or sampled by time windows, and its table's size.
    virtual EdgeTypeRequest edge_type(size_t edge) = 0;

    // The seed nodes, read where they are placed (checked again by a caller whose arrays may
    // have changed since check_arguments), and the seeds' reference times.
    virtual Seeds seeds() = 0;
    virtual Int64View seed_times() = 0;

    // What hop `hop` of `num_hops` reads for edge type `edge`.
    virtual HopParameters hop_parameters(size_t edge, uint64_t hop, uint64_t num_hops) = 0;

protected:
    ~SampleRequest() = default;
};

}  // namespace velmora
