#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "binding/array_pool.hpp"

namespace velmora {

namespace py = pybind11;

// Fresh result arrays whose large ones take their memory from an ArrayPool, through NumPy's
// allocator hook: they own their data, as any NumPy array does, and give it back to the pool
// when NumPy frees them. With a NumPy too old for the hook, every array is made the usual way.
// Made, used and destroyed with the interpreter lock held.
class PooledArrays {
public:
    PooledArrays();
    PooledArrays(const PooledArrays &) = delete;
    PooledArrays &operator=(const PooledArrays &) = delete;
    // The arrays still held give their memory back to the system once their sampler is gone:
    // no later call would use it.
    ~PooledArrays() { pool_->set_bound(0); }

    // A writable, C-contiguous int64 array of `shape`, of `count` items; `taken` grows by the
    // bytes it took from the pool.
    py::array_t<int64_t> make(std::initializer_list<py::ssize_t> shape, size_t count,
                              size_t &taken);

    ArrayPool &pool() const { return *pool_; }

private:
    std::shared_ptr<ArrayPool> pool_ = std::make_shared<ArrayPool>();
    py::object handler_;  // NumPy's "mem_handler" capsule over pool_; none: no hook
    PyObject *(*set_handler_)(PyObject *) = nullptr;
};

}  // namespace velmora
