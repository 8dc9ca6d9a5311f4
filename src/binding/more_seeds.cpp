/*
 * Turns the caller's dict of extra seeds into pairs of node type slot and int64 view that the
 * sampling call can read. Checks on the whole call come first, then each entry is checked and
 * converted in dict order. The first bad entry throws, and the partly filled result is dropped
 * with its references. Views and owners are pushed together, so the two lists stay parallel.
 */
#include "binding/more_seeds.hpp"

#include <string>
#include <utility>
#include <vector>

#include "binding/int64_arrays.hpp"

namespace velmora {

PythonMoreSeeds read_more_seeds(const ModeGraph &graph, const py::object &more_seeds,
                                const std::string &entity_table, bool disjoint,
                                const py::array &seed_time) {
    PythonMoreSeeds out;
    if (more_seeds.is_none()) {
        return out;
    }
    if (!py::isinstance<py::dict>(more_seeds)) {
        throw py::type_error("more_seeds must be a dict of node type to seed array, not " +
                             std::string(Py_TYPE(more_seeds.ptr())->tp_name) + ".");
    }
    // The items owned before any of the caller's code runs (an __array__ of a value may change
    // the dictionary).
    std::vector<std::pair<py::object, py::object>> items;
    for (auto item : py::reinterpret_borrow<py::dict>(more_seeds)) {
        items.emplace_back(py::reinterpret_borrow<py::object>(item.first),
                           py::reinterpret_borrow<py::object>(item.second));
    }
    // An empty dict passes both this test and the next one, so it acts like None even in a
    // disjoint or timed call.
    if (!items.empty() && disjoint) {
        throw py::value_error(
            "more_seeds samples one subgraph shared by the seeds of several node types: it "
            "needs disjoint=False.");
    }
    if (!items.empty() && seed_time.size() > 0) {
        throw py::value_error(
            "more_seeds samples one shared subgraph, which cannot respect a time per seed: "
            "seed_time must be empty.");
    }
    // One flag per type slot; marking the entity table's slot up front makes the loop refuse it as
    // a key.
    std::vector<bool> taken(graph.registered_types, false);
    taken[graph.node_type_index.at(entity_table)] = true;  // (entity_table checked first)
    for (const auto &[key, value] : items) {
        if (!py::isinstance<py::str>(key)) {
            throw py::type_error("more_seeds keys must be node type names (str), not " +
                                 std::string(Py_TYPE(key.ptr())->tp_name) + ".");
        }
        const auto name = key.cast<std::string>();
        const auto slot = graph.node_type_index.find(name);
        if (slot == graph.node_type_index.end()) {
            throw py::value_error("more_seeds names '" + name +
                                  "', which is not one of the sampler's node_types.");
        }
        if (taken[slot->second]) {
            throw py::value_error("more_seeds names '" + name +
                                  "', the entity table's own type: its seeds go in seed_node.");
        }
        taken[slot->second] = true;
        const std::string where = "more_seeds['" + name + "']";
        // ensure() converts lists and other array-likes too, and on failure clears the Python
        // error and gives a null handle, hence the test below.
        const py::array array = py::array::ensure(value);
        if (!array) {
            throw py::type_error(where + " must be an array of int64 node ids.");
        }
        if (array.ndim() != 1) {
            throw py::value_error(where + " must be one-dimensional, not of " +
                                  std::to_string(array.ndim()) + " dimensions.");
        }
        const py::dtype dtype = array.dtype();
        // An empty array may have another dtype: [] converts to float64 with no items to read.
        // With items, int32 or uint64 is refused.
        if (array.size() > 0 && !(dtype.kind() == 'i' && dtype.itemsize() == 8)) {
            throw py::type_error(where + " must have dtype int64, not " +
                                 dtype.attr("name").cast<std::string>() + ".");
        }
        py::object owner;
        const Int64View view = int64_view(array, owner);
        // `array` dies with this iteration, so the view needs this reference to outlive it.
        out.owners.push_back(owner);
        out.seeds.push_back(MoreSeeds{slot->second, view});
    }
    return out;
}

}  // namespace velmora
