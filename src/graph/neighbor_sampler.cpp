#include "graph/neighbor_sampler.hpp"

#include <pthread.h>

#include <memory>
#include <new>
#include <stdexcept>
#include <unordered_set>

namespace velmora {

size_t slot_of(std::vector<std::string> &names, std::unordered_map<std::string, size_t> &index,
               const std::string &name) {
    const auto [it, inserted] = index.try_emplace(name, names.size());
    if (inserted) {
        names.push_back(name);
    }
    return it->second;
}

namespace {

// Every live sampler. Changed only under its mutex, which the fork handlers hold across fork,
// so that the child finds the set whole.
std::mutex &live_samplers_mutex() {
    static auto *const mutex = new std::mutex;  // never destroyed: samplers may outlive statics
    return *mutex;
}

std::unordered_set<NeighborSampler *> &live_samplers() {
    static auto *const samplers = new std::unordered_set<NeighborSampler *>;
    return *samplers;
}

}  // namespace

SamplerGraph::SamplerGraph(std::vector<std::string> node_types_, std::vector<EdgeType> edge_types_,
                           const GraphArrays &arrays)
    : node_types(std::move(node_types_)), edge_types(std::move(edge_types_)) {
    if (arrays.colptr.size() != edge_types.size() || arrays.row.size() != edge_types.size() ||
        arrays.node_time.size() != node_types.size()) {
        throw std::invalid_argument(
            "GraphArrays needs a colptr and a row view per edge type and a node_time entry per "
            "node type.");
    }
    edge_type_keys.reserve(edge_types.size());
    for (const EdgeType &edge_type : edge_types) {
        edge_type_keys.push_back(edge_type_key(edge_type));
    }
    is_temporal = arrays.is_temporal;

    // Slots: the distinct node type names first, then source types that no entry names.
    std::unordered_map<std::string, size_t> type_index;  // every name of type_names
    for (const std::string &name : node_types) {
        node_type_slot.push_back(slot_of(type_names, type_index, name));
    }
    registered_types = type_names.size();
    node_type_index = type_index;
    std::vector<std::string> key_names;
    for (size_t e = 0; e < edge_types.size(); ++e) {
        const auto dst = node_type_index.find(destination_type(edge_types[e]));
        const bool registered = dst != node_type_index.end();
        destination_registered.push_back(registered);
        const size_t source_slot = slot_of(type_names, type_index, source_type(edge_types[e]));
        edge_slots.push_back(EdgeSlots{slot_of(key_names, edge_key_index, edge_type_keys[e]),
                                       source_slot, registered ? dst->second : 0});
    }
    key_count = key_names.size();

    // The views of colptr and row by key slot; of a repeated key, the last entry's.
    colptr.resize(key_count);
    row.resize(key_count);
    for (size_t e = 0; e < edge_types.size(); ++e) {
        const size_t k = edge_slots[e].key;
        colptr[k] = arrays.colptr[e];
        row[k] = arrays.row[e];
    }

    // Node times for the node types that have them.
    node_time.resize(type_names.size());
    has_node_time.assign(type_names.size(), false);
    for (size_t i = 0; i < node_types.size(); ++i) {
        if (arrays.node_time[i]) {
            const size_t slot = node_type_slot[i];
            node_time[slot] = *arrays.node_time[i];
            has_node_time[slot] = true;
        }
    }
}

NeighborSampler::NeighborSampler(std::vector<std::string> node_types,
                                 std::vector<EdgeType> edge_types, GraphArrays arrays, int seed)
    : graph_(std::move(node_types), std::move(edge_types), arrays) {
    // The standard MT19937 seeding from the 32-bit pattern of the seed.
    generator.seed(static_cast<uint32_t>(seed));

    static const int fork_handlers_installed =
        pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);
    (void)fork_handlers_installed;
    const std::lock_guard<std::mutex> lock(live_samplers_mutex());
    live_samplers().insert(this);
}

NeighborSampler::~NeighborSampler() {
    const std::lock_guard<std::mutex> lock(live_samplers_mutex());
    live_samplers().erase(this);
}

NeighborSampler::Hold::Hold(NeighborSampler &sampler, CallWaiter &waiter) : sampler_(sampler) {
    const auto self = std::this_thread::get_id();
    if (!sampler_.call_mutex.try_lock()) {
        if (sampler_.calling_thread.load() == self) {
            throw std::runtime_error(
                "NeighborSampler.sample is already running on this sampler: a call from "
                "inside it (from a callback of one of its arguments) is refused.");
        }
        // Another thread's call is running (it let the interpreter lock go inside a callback
        // or a NumPy copy): wait for it without holding the lock.
        waiter.lock_waiting(sampler_.call_mutex);
    }
    sampler_.calling_thread.store(self);
}

NeighborSampler::Hold::~Hold() {
    sampler_.calling_thread.store(std::thread::id{});
    sampler_.call_mutex.unlock();
}

uint64_t NeighborSampler::Hold::draw_call_key() {
    const uint64_t high = sampler_.generator();
    return (high << 32) | static_cast<uint64_t>(sampler_.generator());
}

// ---------------------------------------------------------------------------------------------
// fork. A DataLoader worker is a forked child that goes on using the sampler it inherited. If
// another thread of the parent was inside a call at that moment, two things are wrong in the
// child. The call lock is held by a thread that the child does not have: its first call would
// wait forever. And the call's lists and tables are as that thread (or the sampler's own
// threads, which let go of the interpreter lock for the whole call) left them at the instant of
// the fork: a list may be half way through its growth, its pointer still at a block that is
// already freed. So the child gives such a call up and starts from fresh state: a fresh lock,
// and fresh lists and tables in place of the old ones, which are never read or freed (their
// memory leaks, once per fork that hit a call). The generator stands wherever that call left
// it, which is a valid state at every instant.

void NeighborSampler::before_fork() { live_samplers_mutex().lock(); }

void NeighborSampler::after_fork_in_parent() { live_samplers_mutex().unlock(); }

void NeighborSampler::after_fork_in_child() {
    // Only the thread that called fork exists here.
    for (NeighborSampler *sampler : live_samplers()) {
        sampler->abandon_call_of_another_thread();
    }
    live_samplers_mutex().unlock();
}

void NeighborSampler::abandon_call_of_another_thread() {
    if (calling_thread.load() == std::this_thread::get_id()) {
        return;  // the call forked from one of its own callbacks: it goes on in the child
    }
    if (call_mutex.try_lock()) {
        // No call was running: the state is as the last call left it, whole.
        call_mutex.unlock();
        return;
    }
    // The lock belongs to a thread of the parent, which can never unlock it: a fresh one
    // replaces it (std::mutex has no destructor to run on Linux).
    new (&call_mutex) std::mutex;
    calling_thread.store(std::thread::id{});
    abandon_working_state();
}

void NeighborSampler::abandon_working_state() noexcept {
    // Every container that a call changes, replaced without its destructor: no call ever reads
    // or frees what the parent's threads were changing.
    (void)kept_call_.release();
    if (extra_call_state) {
        extra_call_state->abandon_in_child();
    }
}

}  // namespace velmora
