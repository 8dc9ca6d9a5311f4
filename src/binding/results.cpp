// The result dictionaries of a sample call.

#include "binding/results.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "binding/pooled_arrays.hpp"
#include "binding/python_values.hpp"
#include "threads/parallel_passes.hpp"

namespace velmora {

namespace {

// The copies of a call's lists into fresh arrays. On the calling thread each copy is made as
// its array is; for a call whose threads may share them they are gathered instead, and made
// once every array exists (finish), large results on the threads.
class ResultCopies {
public:
    explicit ResultCopies(const ResultOptions &options)
        : pool_(options.pool),
          pooled_bytes_(options.pooled_bytes),
          passes_(copies_on_threads(options) ? options.passes : nullptr) {}

    py::array_t<int64_t> of(const Int64List &values) {
        const size_t n = values.size();
        py::array_t<int64_t> array = make(n);
        add(Copy{array.mutable_data(), values.data(), nullptr, nullptr, n});
        return array;
    }

    // One field of every node.
    py::array_t<int64_t> of(const NodeList &nodes, int64_t NodeRef::*field) {
        const size_t n = nodes.size();
        py::array_t<int64_t> array = make(n);
        add(Copy{array.mutable_data(), nullptr, nodes.data(), field, n});
        return array;
    }

    // rows over cols in one C-contiguous (2, E) array.
    py::array_t<int64_t> edge_index_of(const Int64List &rows, const Int64List &cols) {
        const size_t n = rows.size();
        const auto e = static_cast<py::ssize_t>(n);
        py::array_t<int64_t> array =
            pool_ ? pool_->make({2, e}, 2 * n, *pooled_bytes_) : fresh_int64_array({2, e});
        int64_t *out = array.mutable_data();
        add(Copy{out, rows.data(), nullptr, nullptr, n});
        add(Copy{out + n, cols.data(), nullptr, nullptr, n});
        return array;
    }

    // A list of the call's whose copy has been made: without a pool, let go of at once, so that
    // the next array can take its memory instead of faulting fresh pages in.
    void release(Int64List &list) {
        if (pool_ == nullptr) {
            Int64List().swap(list);
        }
    }

    // The copies that waited, once every array exists.
    void finish();

private:
    // (Only with a pool: without, each list is let go of once copied, so its copy cannot wait.)
    static bool copies_on_threads(const ResultOptions &options) {
        return options.pool != nullptr && options.passes != nullptr &&
               options.passes->threads_in_use() > 1;
    }

    // One core copies a megabyte in about 100 us; waking the sleeping threads takes tens of
    // microseconds, and the copy waits for the last of them: below this, one core is faster.
    static constexpr size_t kParallelItems = (size_t{1} << 21) / sizeof(int64_t);

    // to[i] = from[i], or the field of nodes[i], for i in [first, last).
    struct Copy {
        int64_t *to;
        const int64_t *from;
        const NodeRef *nodes;
        int64_t NodeRef::*field;
        size_t count;

        void run(size_t first, size_t last) const {
            if (from != nullptr) {
                std::memcpy(to + first, from + first, (last - first) * sizeof(int64_t));
                return;
            }
            for (size_t i = first; i < last; ++i) {
                to[i] = nodes[i].*field;
            }
        }
    };

    py::array_t<int64_t> make(size_t n) {
        return pool_ ? pool_->make({static_cast<py::ssize_t>(n)}, n, *pooled_bytes_)
                     : fresh_int64_array({static_cast<py::ssize_t>(n)});
    }

    void add(const Copy &copy) {
        if (copy.count == 0) {
            return;
        }
        if (passes_ == nullptr) {
            copy.run(0, copy.count);
            return;
        }
        copies_.push_back(copy);
        total_ += copy.count;
    }

    PooledArrays *pool_;
    size_t *pooled_bytes_;
    ParallelPasses *passes_;  // null: every copy is made at once
    std::vector<Copy> copies_;
    size_t total_ = 0;
};

void ResultCopies::finish() {
    if (copies_.empty()) {
        return;
    }
    // The arrays exist and nothing else touches them: the copies need no interpreter lock.
    // (Every array is held by a dictionary until then: each type's arrays are made once, so
    // none is replaced, and freed, before its copy.)
    const py::gil_scoped_release release;
    if (total_ < kParallelItems) {
        for (const Copy &copy : copies_) {
            copy.run(0, copy.count);
        }
        return;
    }
    // Pieces of about equal size, cut across the copies.
    const size_t pieces = passes_->threads_in_use() * 4;
    const size_t per_piece = (total_ + pieces - 1) / pieces;
    passes_->for_each(pieces, [this, per_piece](size_t piece) {
        size_t first = piece * per_piece;
        const size_t last = std::min(total_, first + per_piece);
        size_t at = 0;  // start of the current copy in the concatenation
        for (const Copy &copy : copies_) {
            const size_t end = at + copy.count;
            if (first < end && first < last) {
                const size_t stop = std::min(end, last);
                copy.run(first - at, stop - at);
                first = stop;
            }
            at = end;
        }
    });
}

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

// The edges of key slot `slot`: rows and cols, or one (2, E) array.
void convert_edge_lists(SampleResults &result, size_t slot, const py::str &key,
                        const ResultOptions &options, ResultCopies &copies, ResultDicts &out) {
    if (options.lent != nullptr) {
        out.rows[key] = options.lent->rows[slot];
        if (!options.edge_index) {
            out.cols[key] = options.lent->cols[slot];
        }
        return;
    }
    Int64List &rows = result.sampled_rows[slot];
    Int64List &cols = result.sampled_cols[slot];
    if (options.edge_index) {
        out.rows[key] = copies.edge_index_of(rows, cols);
        copies.release(rows);
        copies.release(cols);
        return;
    }
    out.rows[key] = copies.of(rows);
    copies.release(rows);
    out.cols[key] = copies.of(cols);
    copies.release(cols);
}

// Per distinct edge type key: its counts, its edges and, if asked for, its edge ids.
void convert_edges(const NeighborSampler &sampler, SampleResults &result,
                   const ResultOptions &options, ResultCopies &copies, ResultDicts &out) {
    if (options.edge_ids != nullptr) {
        out.edge_ids.emplace();
    }
    const auto slot_of = [&sampler](size_t e) { return sampler.edge_result_slot(e); };
    for_each_slot(sampler.edge_keys(), result.num_sampled_edges.size(), slot_of,
                  [&](size_t slot, const py::str &key) {
                      out.num_sampled_edges[key] = copies.of(result.num_sampled_edges[slot]);
                      convert_edge_lists(result, slot, key, options, copies, out);
                      if (options.edge_ids == nullptr) {
                          return;
                      }
                      (*out.edge_ids)[key] = options.lent != nullptr
                                                 ? options.lent->edge_ids[slot]
                                                 : copies.of((*options.edge_ids)[slot]);
                  });
}

// Per distinct node type name: its nodes, their counts and their batches.
void convert_nodes(const NeighborSampler &sampler, SampleResults &result,
                   const ResultOptions &options, ResultCopies &copies, ResultDicts &out) {
    const LentArrays *lent = options.lent;
    const auto slot_of = [&sampler](size_t i) { return sampler.node_result_slot(i); };
    for_each_slot(sampler.node_type_names(), result.num_sampled_nodes.size(), slot_of,
                  [&](size_t slot, const py::str &name) {
                      const NodeList &nodes = result.nodes[slot];
                      out.nodes[name] =
                          lent != nullptr ? lent->node_ids[slot] : copies.of(nodes, &NodeRef::node);
                      out.num_sampled_nodes[name] = copies.of(result.num_sampled_nodes[slot]);
                      out.batch[name] = lent != nullptr ? lent->node_batches[slot]
                                                        : copies.of(nodes, &NodeRef::batch);
                  });
}

}  // namespace

ResultDicts to_python(const NeighborSampler &sampler, SampleResults &results,
                      const ResultOptions &options) {
    ResultCopies copies(options);
    ResultDicts out;
    // The edge lists go first: each is let go of as it is converted, so the node arrays are
    // made when the memory held is smallest.
    convert_edges(sampler, results, options, copies, out);
    convert_nodes(sampler, results, options, copies, out);
    copies.finish();
    return out;
}

}  // namespace velmora
