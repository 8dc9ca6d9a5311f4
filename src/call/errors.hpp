#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace velmora {

// Throw sites of the hot loop, kept out of line so that the loop stays tight. Each message
// names the edge or node type, the offending value and the bound it broke.

[[noreturn]] void throw_node_outside_colptr(const std::string &key, const std::string &type,
                                            int64_t node, int64_t colptr_size);
[[noreturn]] void throw_invalid_neighborhood(const std::string &key, int64_t node, int64_t start,
                                             int64_t stop, int64_t row_size);
[[noreturn]] void throw_row_outside_node_time(const std::string &key, const std::string &type,
                                              int64_t position, int64_t node,
                                              int64_t node_time_size);
[[noreturn]] void throw_seed_outside_node_time(const std::string &type, int64_t seed, int64_t node,
                                               int64_t node_time_size);
[[noreturn]] void throw_fan_out_too_short(const std::string &key, int64_t size, uint64_t num_hops);
[[noreturn]] void throw_unsorted_neighborhood();

// 0 when `needed` bytes may fit (below 1 GiB, or within the machine's memory and swap, or when
// the machine does not say), else the bytes of memory and swap, for the message of a refusal.
long double memory_for_refusal(long double needed);

// Refuses (CallTooLarge) a call whose per-hop node and edge counts alone would take more memory
// than the machine has.
void check_hop_count(uint64_t num_hops, size_t node_types, size_t edge_keys);

// A call that can never complete for want of memory, refused before it samples; the binding
// raises it as MemoryError.
class CallTooLarge : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace velmora
