// The result dictionaries of a sample call.

#include "binding/results.hpp"

#include <cstring>
#include <vector>

#include "binding/python_values.hpp"

namespace velmora {

void ResultForm::Copy::run(size_t first, size_t last) const {
    if (from != nullptr) {
        std::memcpy(to + first, from + first, (last - first) * sizeof(int64_t));
        return;
    }
    // One loop per field: through the member pointer, the loop reads each node's field at an
    // offset known only at run time, and cannot be vectorised.
    if (field == &NodeRef::node) {
        for (size_t i = first; i < last; ++i) {
            to[i] = nodes[i].node;
        }
    } else {
        for (size_t i = first; i < last; ++i) {
            to[i] = nodes[i].batch;
        }
    }
}

py::array_t<int64_t> ResultForm::make(std::initializer_list<py::ssize_t> shape, size_t /*count*/) {
    return fresh_int64_array(shape);
}

py::array_t<int64_t> ResultForm::of(const Int64List &values) {
    const size_t n = values.size();
    py::array_t<int64_t> array = make({static_cast<py::ssize_t>(n)}, n);
    if (n > 0) {
        add(Copy{array.mutable_data(), values.data(), nullptr, nullptr, n});
    }
    return array;
}

py::array_t<int64_t> ResultForm::of(const NodeList &nodes, int64_t NodeRef::*field) {
    const size_t n = nodes.size();
    py::array_t<int64_t> array = make({static_cast<py::ssize_t>(n)}, n);
    if (n > 0) {
        add(Copy{array.mutable_data(), nullptr, nodes.data(), field, n});
    }
    return array;
}

void ResultForm::add_edges(SampleResults &results, size_t slot, const py::str &key,
                           ResultDicts &out) {
    Int64List &rows = results.sampled_rows[slot];
    Int64List &cols = results.sampled_cols[slot];
    out.rows[key] = of(rows);
    release(rows);
    out.cols[key] = of(cols);
    release(cols);
}

namespace {

// Calls convert(slot, name) once per result slot, at the first of `names` (a sampler's types,
// in their lists' order) that has it: a repeated name shares its slot, and its dictionary
// entry keeps the place of its first occurrence.
template <typename SlotOf, typename Convert>
void for_each_slot(const std::vector<std::string> &names, size_t num_slots, SlotOf slot_of,
                   Convert convert) {
    std::vector<bool> converted(num_slots, false);
    for (size_t i = 0; i < names.size(); ++i) {
        const size_t slot = slot_of(i);
        if (!converted[slot]) {
            converted[slot] = true;
            convert(slot, py::str(names[i]));
        }
    }
}

// Per distinct edge type key: its counts, then its edges.
void convert_edges(const NeighborSampler &sampler, SampleResults &results, ResultForm &form,
                   ResultDicts &out) {
    const auto slot_of = [&sampler](size_t e) { return sampler.edge_result_slot(e); };
    for_each_slot(sampler.edge_keys(), results.num_sampled_edges.size(), slot_of,
                  [&](size_t slot, const py::str &key) {
                      out.num_sampled_edges[key] = form.of(results.num_sampled_edges[slot]);
                      form.add_edges(results, slot, key, out);
                  });
}

// Per distinct node type name: its nodes, their counts and their batches.
void convert_nodes(const NeighborSampler &sampler, SampleResults &results, ResultForm &form,
                   ResultDicts &out) {
    const auto slot_of = [&sampler](size_t i) { return sampler.node_result_slot(i); };
    for_each_slot(sampler.node_type_names(), results.num_sampled_nodes.size(), slot_of,
                  [&](size_t slot, const py::str &name) {
                      out.nodes[name] = form.nodes_of(results, slot, &NodeRef::node);
                      out.num_sampled_nodes[name] = form.of(results.num_sampled_nodes[slot]);
                      out.batch[name] = form.nodes_of(results, slot, &NodeRef::batch);
                  });
}

}  // namespace

ResultDicts to_python(const NeighborSampler &sampler, SampleResults &results, ResultForm &form) {
    ResultDicts out;
    // The edge lists go first: each is let go of as it is converted, so the node arrays are
    // made when the memory held is smallest.
    convert_edges(sampler, results, form, out);
    convert_nodes(sampler, results, form, out);
    form.finish();
    return out;
}

}  // namespace velmora
