// Result arrays over pooled memory, made through NumPy's allocator hook (NumPy 1.22 and later),
// and the companion's form of a call's results over them.

#include "binding/pooled_arrays.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "binding/python_values.hpp"

namespace velmora {

namespace {

// NumPy's allocator hook, as its C API lays it out (PyDataMemAllocator and PyDataMem_Handler,
// version 1), and the slots of its API table that set it and that give the API's version.
struct DataMemAllocator {
    void *ctx;
    void *(*malloc)(void *ctx, size_t size);
    void *(*calloc)(void *ctx, size_t nelem, size_t elsize);
    void *(*realloc)(void *ctx, void *ptr, size_t new_size);
    void (*free)(void *ctx, void *ptr, size_t size);
};
struct DataMemHandler {
    char name[127];
    uint8_t version;
    DataMemAllocator allocator;
};
constexpr size_t kApiFeatureVersion = 211;
constexpr size_t kApiSetHandler = 304;
constexpr unsigned kFeatureVersionWithHandlers = 0x0f;  // NumPy 1.22

// Each block starts with its capacity; the array's data follows, 16-byte aligned as the
// allocator's own memory is.
constexpr size_t kHeader = 16;

ArrayPool &pool_of(void *ctx) { return **static_cast<std::shared_ptr<ArrayPool> *>(ctx); }

void *pool_malloc(void *ctx, size_t size) {
    if (size > std::numeric_limits<size_t>::max() - kHeader) {
        return nullptr;
    }
    try {
        const ArrayPool::Block block = pool_of(ctx).take(size + kHeader);
        std::memcpy(block.data, &block.capacity, sizeof(size_t));
        return static_cast<char *>(block.data) + kHeader;
    } catch (const std::bad_alloc &) {
        return nullptr;  // NumPy raises MemoryError
    }
}

ArrayPool::Block block_of(void *data) {
    ArrayPool::Block block{static_cast<char *>(data) - kHeader, 0};
    std::memcpy(&block.capacity, block.data, sizeof(size_t));
    return block;
}

void pool_free(void *ctx, void *data, size_t /*size*/) {
    if (data) {
        pool_of(ctx).give(block_of(data));
    }
}

void *pool_calloc(void *ctx, size_t count, size_t size) {
    if (size != 0 && count > std::numeric_limits<size_t>::max() / size) {
        return nullptr;
    }
    void *data = pool_malloc(ctx, count * size);
    if (data) {
        std::memset(data, 0, count * size);
    }
    return data;
}

void *pool_realloc(void *ctx, void *data, size_t size) {
    if (!data) {
        return pool_malloc(ctx, size);
    }
    void *moved = pool_malloc(ctx, size);
    if (moved) {
        const size_t held = block_of(data).capacity - kHeader;
        std::memcpy(moved, data, std::min(held, size));
        pool_free(ctx, data, 0);
    }
    return moved;
}

void delete_handler(PyObject *capsule) {
    auto *handler = static_cast<DataMemHandler *>(PyCapsule_GetPointer(capsule, "mem_handler"));
    delete static_cast<std::shared_ptr<ArrayPool> *>(handler->allocator.ctx);
    delete handler;
}

}  // namespace

PooledArrays::PooledArrays() {
    const py::module_ multiarray = py::detail::import_numpy_core_submodule("multiarray");
    const py::object table = multiarray.attr("_ARRAY_API");
    void **api = static_cast<void **>(PyCapsule_GetPointer(table.ptr(), nullptr));
    if (!api) {
        throw py::error_already_set();
    }
    const auto feature_version = reinterpret_cast<unsigned (*)()>(api[kApiFeatureVersion]);
    if (feature_version() < kFeatureVersionWithHandlers) {
        return;
    }
    set_handler_ = reinterpret_cast<PyObject *(*)(PyObject *)>(api[kApiSetHandler]);
    auto handler = std::make_unique<DataMemHandler>();
    std::strncpy(handler->name, "velmora_gnn result pool", sizeof(handler->name) - 1);
    handler->version = 1;
    auto ctx = std::make_unique<std::shared_ptr<ArrayPool>>(pool_);
    handler->allocator =
        DataMemAllocator{ctx.get(), pool_malloc, pool_calloc, pool_realloc, pool_free};
    PyObject *capsule = PyCapsule_New(handler.get(), "mem_handler", delete_handler);
    if (!capsule) {
        throw py::error_already_set();
    }
    // The capsule owns both now; every array made through it holds it, and with it the pool.
    handler.release();
    ctx.release();
    handler_ = py::reinterpret_steal<py::object>(capsule);
}

py::array_t<int64_t> PooledArrays::make(std::initializer_list<py::ssize_t> shape, size_t count,
                                        size_t &taken) {
    if (!set_handler_ || count * sizeof(int64_t) < ArrayPool::kMinBytes) {
        return fresh_int64_array(shape);
    }
    taken += count * sizeof(int64_t);
    // The hook is the calling context's (a context variable): set for this array only.
    PyObject *previous = set_handler_(handler_.ptr());
    if (!previous) {
        throw py::error_already_set();
    }
    struct Restore {
        PyObject *(*set)(PyObject *);
        PyObject *previous;
        ~Restore() {
            PyObject *ours = set(previous);
            if (!ours) {
                PyErr_Clear();
            }
            Py_XDECREF(ours);
            Py_DECREF(previous);
        }
    } restore{set_handler_, previous};
    return fresh_int64_array(shape);
}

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
