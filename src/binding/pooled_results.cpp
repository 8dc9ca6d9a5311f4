// The companion sampler's form of a call's results.

#include "binding/pooled_results.hpp"

#include <algorithm>

namespace velmora {

py::array_t<int64_t> PooledResults::nodes_of(SampleResults &results, size_t slot,
                                             int64_t NodeRef::*field) {
    if (options_.lent == nullptr) {
        return ResultForm::nodes_of(results, slot, field);
    }
    return field == &NodeRef::node ? options_.lent->node_ids[slot]
                                   : options_.lent->node_batches[slot];
}

void PooledResults::add_edges(SampleResults &results, size_t slot, const py::str &key,
                              ResultDicts &out) {
    const LentArrays *lent = options_.lent;
    if (lent != nullptr) {
        out.rows[key] = lent->rows[slot];
        if (!options_.edge_index) {
            out.cols[key] = lent->cols[slot];
        }
    } else if (options_.edge_index) {
        const Int64List &rows = results.sampled_rows[slot];
        const Int64List &cols = results.sampled_cols[slot];
        const size_t n = rows.size();
        py::array_t<int64_t> array = make({2, static_cast<py::ssize_t>(n)}, 2 * n);
        if (n > 0) {
            int64_t *to = array.mutable_data();
            add(Copy{to, rows.data(), nullptr, nullptr, n});
            add(Copy{to + n, cols.data(), nullptr, nullptr, n});
        }
        out.rows[key] = array;
    } else {
        ResultForm::add_edges(results, slot, key, out);
    }
    if (edge_ids) {
        (*edge_ids)[key] = lent != nullptr ? lent->edge_ids[slot] : of((*options_.edge_ids)[slot]);
    }
}

void PooledResults::add(const Copy &copy) {
    if (passes_ == nullptr) {
        copy.run(0, copy.count);
        return;
    }
    copies_.push_back(copy);
    total_ += copy.count;
}

void PooledResults::finish() {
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

}  // namespace velmora
