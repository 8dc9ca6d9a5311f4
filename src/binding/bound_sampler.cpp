// The building of a sampler in __init__: the reads of the graph arrays, and the refusal of a
// second __init__ while one runs.

#include "binding/bound_sampler.hpp"

#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "binding/python_values.hpp"

namespace velmora {

namespace {

// A view of dictionary[key]. The value is checked again as it is read, because a dict subclass
// may return something else than what the earlier check saw.
Int64View view_of(const py::dict &dictionary, const std::string &key, const std::string &name,
                  std::vector<py::object> &owners) {
    const py::array array = to_array(dictionary[py::str(key)]);
    check_array(array, "Type '" + key + "' in " + name, /*ndim=*/1, /*check_dtype=*/true);
    owners.emplace_back();
    return int64_view(array, owners.back());
}

}  // namespace

PythonGraph read_graph(const std::vector<std::string> &node_types,
                       const std::vector<EdgeType> &edge_types, const py::dict &colptr_,
                       const py::dict &row_, const py::object &node_time) {
    const py::dict node_time_ = py::isinstance<py::dict>(node_time)
                                    ? py::reinterpret_borrow<py::dict>(node_time)
                                    : py::dict(node_time);
    // The names that the dictionaries may hold, looked up in time independent of their number.
    std::vector<std::string> edge_type_keys;
    edge_type_keys.reserve(edge_types.size());
    std::unordered_map<std::string, size_t> key_names;
    for (const EdgeType &edge_type : edge_types) {
        edge_type_keys.push_back(edge_type_key(edge_type));
        key_names.try_emplace(edge_type_keys.back(), key_names.size());
    }
    std::unordered_map<std::string, size_t> node_type_names;
    for (const std::string &name : node_types) {
        node_type_names.try_emplace(name, node_type_names.size());
    }

    // Names, ranks and dtypes of the three dictionaries, before any data is read.
    check_typed_dict(colptr_, "colptr", key_names, /*ndim=*/1, /*check_dtype=*/true);
    check_typed_dict(row_, "row", key_names, /*ndim=*/1, /*check_dtype=*/true);
    PythonGraph graph;
    GraphArrays &arrays = graph.arrays;
    arrays.is_temporal = !node_time_.empty();
    check_typed_dict(node_time_, "node_time", node_type_names, /*ndim=*/1, /*check_dtype=*/true);

    // A view of colptr and row for every edge type; a missing key raises KeyError.
    arrays.colptr.reserve(edge_types.size());
    arrays.row.reserve(edge_types.size());
    for (size_t e = 0; e < edge_types.size(); ++e) {
        arrays.colptr.push_back(view_of(colptr_, edge_type_keys[e], "colptr", graph.owners));
        arrays.row.push_back(view_of(row_, edge_type_keys[e], "row", graph.owners));
    }

    // Node times for the node types that the dictionary names.
    arrays.node_time.resize(node_types.size());
    for (size_t i = 0; i < node_types.size(); ++i) {
        if (node_time_.contains(py::str(node_types[i]))) {
            arrays.node_time[i] = view_of(node_time_, node_types[i], "node_time", graph.owners);
        }
    }
    return graph;
}

namespace {

// An instance whose __init__ is running, with the thread that runs it.
struct Construction {
    const void *instance;
    std::thread::id thread;
};

std::mutex &mutex() {
    static auto *const mutex = new std::mutex;  // never destroyed, like the list
    return *mutex;
}

std::vector<Construction> &running() {
    static auto *const running = new std::vector<Construction>;
    return *running;
}

// A forked child has only the thread that called fork: an __init__ of another thread never
// ends there, and must not keep the instance from being built in the child.
void lock_list() { mutex().lock(); }
void unlock_list() { mutex().unlock(); }
void forget_other_threads() {
    auto &list = running();
    const auto self = std::this_thread::get_id();
    list.erase(std::remove_if(list.begin(), list.end(),
                              [self](const Construction &c) { return c.thread != self; }),
               list.end());
    mutex().unlock();
}

}  // namespace

ConstructionGuard::ConstructionGuard(const void *instance, const char *class_name)
    : instance_(instance) {
    static const int fork_handlers_installed =
        pthread_atfork(&lock_list, &unlock_list, &forget_other_threads);
    (void)fork_handlers_installed;
    const std::lock_guard<std::mutex> lock(mutex());
    auto &list = running();
    const bool busy = std::any_of(list.begin(), list.end(),
                                  [&](const auto &c) { return c.instance == instance; });
    if (busy) {
        throw std::runtime_error(std::string(class_name) +
                                 ".__init__ is already running on this instance: a second "
                                 "__init__ (from a callback of its arguments or from another "
                                 "thread) is refused.");
    }
    list.push_back(Construction{instance, std::this_thread::get_id()});
}

ConstructionGuard::~ConstructionGuard() {
    const std::lock_guard<std::mutex> lock(mutex());
    auto &list = running();
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const auto &c) { return c.instance == instance_; }),
               list.end());
}

}  // namespace velmora
