#pragma once

// The result dictionaries of a sample call, for both extension modules: velmora's six
// dictionaries of fresh arrays, in a form that the companion's sampler changes where it needs
// other arrays (binding/pooled_arrays).

#include <cstddef>
#include <initializer_list>
#include <tuple>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "call/sample_request.hpp"
#include "graph/int64_list.hpp"
#include "graph/neighbor_sampler.hpp"

namespace velmora {

namespace py = pybind11;

// The dictionaries, keyed by type name in the order of node_types or edge_types (a repeated
// name keeps the place of its first occurrence). `cols` is empty when the form puts each type's
// edges in one array.
struct ResultDicts {
    py::dict rows;
    py::dict cols;
    py::dict nodes;
    py::dict batch;
    py::dict num_sampled_nodes;
    py::dict num_sampled_edges;
};

// How a call's lists become arrays. This form is velmora's: every array fresh and filled at
// once, rows and cols apart, and each edge list let go of as soon as it is copied, so that a
// list and its copy are held for one list at a time, never for the whole result. The
// companion's forms (other memory, other arrays, copies made later) override the steps.
class ResultForm {
public:
    virtual ~ResultForm() = default;

    // A fresh array of `values`, or of one field of every node.
    py::array_t<int64_t> of(const Int64List &values);
    py::array_t<int64_t> of(const NodeList &nodes, int64_t NodeRef::*field);

    // The array of one field of the nodes of node type slot `slot`.
    virtual py::array_t<int64_t> nodes_of(SampleResults &results, size_t slot,
                                          int64_t NodeRef::*field) {
        return of(results.nodes[slot], field);
    }
    // The entries of `out` for the edges of edge type key slot `slot`, under `key`.
    virtual void add_edges(SampleResults &results, size_t slot, const py::str &key,
                           ResultDicts &out);
    // Once every array exists: the copies that waited, if any.
    virtual void finish() {}

protected:
    // to[i] = from[i], or the field of nodes[i], for i in [first, last).
    struct Copy {
        int64_t *to;
        const int64_t *from;
        const NodeRef *nodes;
        int64_t NodeRef::*field;
        size_t count;

        void run(size_t first, size_t last) const;
    };

    // An array of `shape`, of `count` items, for a copy to fill.
    virtual py::array_t<int64_t> make(std::initializer_list<py::ssize_t> shape, size_t count);
    // A copy into an array made by make: here at once.
    virtual void add(const Copy &copy) { copy.run(0, copy.count); }
    // A list of the call's whose copy has been added: here let go of at once, so that the next
    // array can take its memory instead of faulting fresh pages in.
    virtual void release(Int64List &list) { Int64List().swap(list); }
};

// Converts the results of a call of `sampler`, in `form`. Requires the interpreter lock.
ResultDicts to_python(const NeighborSampler &sampler, SampleResults &results, ResultForm &form);

// rows, cols, nodes, batch, num_sampled_nodes, num_sampled_edges: what velmora's sample returns.
using PythonResult = std::tuple<py::dict, py::dict, py::dict, py::dict, py::dict, py::dict>;

inline PythonResult six_dicts(ResultDicts &&dicts) {
    return PythonResult{std::move(dicts.rows),
                        std::move(dicts.cols),
                        std::move(dicts.nodes),
                        std::move(dicts.batch),
                        std::move(dicts.num_sampled_nodes),
                        std::move(dicts.num_sampled_edges)};
}

}  // namespace velmora
