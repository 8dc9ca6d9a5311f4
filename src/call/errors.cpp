// The throw sites of a call, kept out of line so that its loops stay tight, and its size check.

#include "call/errors.hpp"

#include <sys/sysinfo.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace velmora {

void throw_node_outside_colptr(const std::string &key, const std::string &type, int64_t node,
                               int64_t colptr_size) {
    throw std::runtime_error("Node id " + std::to_string(node) + " of type '" + type +
                             "' is outside the colptr of edge type '" + key + "', which has " +
                             std::to_string(colptr_size) + " entries (node ids must lie in [0, " +
                             std::to_string(std::max<int64_t>(colptr_size - 1, 0)) + ")).");
}

void throw_invalid_neighborhood(const std::string &key, int64_t node, int64_t start, int64_t stop,
                                int64_t row_size) {
    throw std::runtime_error(
        "Invalid colptr of edge type '" + key + "' at node " + std::to_string(node) + ": colptr[" +
        std::to_string(node) + "] = " + std::to_string(start) + " and colptr[" +
        std::to_string(node + 1) + "] = " + std::to_string(stop) +
        ", but 0 <= colptr[v] <= colptr[v + 1] <= len(row) = " + std::to_string(row_size) +
        " must hold.");
}

void throw_row_outside_node_time(const std::string &key, const std::string &type, int64_t position,
                                 int64_t node, int64_t node_time_size) {
    throw std::runtime_error("Node id " + std::to_string(node) + " at position " +
                             std::to_string(position) + " of the row of edge type '" + key +
                             "' is outside the node_time of type '" + type + "', which has " +
                             std::to_string(node_time_size) + " entries.");
}

void throw_seed_outside_node_time(const std::string &type, int64_t seed, int64_t node,
                                  int64_t node_time_size) {
    throw std::runtime_error("Seed " + std::to_string(seed) + " has node id " +
                             std::to_string(node) + ", which is outside the node_time of type '" +
                             type + "' with " + std::to_string(node_time_size) + " entries.");
}

void throw_fan_out_too_short(const std::string &key, int64_t size, uint64_t num_hops) {
    throw std::runtime_error("The fan-out list of '" + key + "' in num_neighbors has " +
                             std::to_string(size) + " entries, but the call runs " +
                             std::to_string(num_hops) + " hops.");
}

void throw_unsorted_neighborhood() {
    throw std::runtime_error("Found invalid non-sorted temporal neighborhood");
}

// Sizes below 1 GiB are let through without asking the machine, a system call that would add to
// the fixed cost of every small call; where even they do not fit, an allocation fails as it
// would anyway.

// Every hop adds a node count per node type and an edge count per edge type to the result,
// however little it samples, so a broadcast window table of 10**12 rows would fill the memory
// one hop at a time and never finish. A call whose counts alone need more bytes than the
// machine has memory and swap can never complete: it is refused before it starts. The bound
// counts each distinct type once, so that no call that could fit is refused.
long double memory_for_refusal(long double needed) {
    struct sysinfo info {};
    if (needed <= 1024.0L * 1024.0L * 1024.0L || sysinfo(&info) != 0) {
        return 0.0L;
    }
    const long double available =
        (static_cast<long double>(info.totalram) + static_cast<long double>(info.totalswap)) *
        static_cast<long double>(info.mem_unit);
    return needed <= available ? 0.0L : available;
}

void check_hop_count(uint64_t num_hops, size_t node_types, size_t edge_keys) {
    const auto hops = static_cast<long double>(num_hops);
    const long double needed = 8.0L * ((hops + 1.0L) * static_cast<long double>(node_types) +
                                       hops * static_cast<long double>(edge_keys));
    const long double available = memory_for_refusal(needed);
    if (available == 0.0L) {
        return;
    }
    throw CallTooLarge(
        "The call runs " + std::to_string(num_hops) +
        " hops (its longest fan-out list or window table): the node and edge counts per hop "
        "of its result alone would take " +
        std::to_string(static_cast<unsigned long long>(std::min(needed, 1.8e19L))) +
        " bytes, more than the " + std::to_string(static_cast<unsigned long long>(available)) +
        " bytes of memory and swap of this machine.");
}

}  // namespace velmora
