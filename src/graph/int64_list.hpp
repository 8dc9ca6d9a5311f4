#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace velmora {

// An allocator whose value-initialisation is default-initialisation: resize() leaves new int64
// elements unwritten instead of zeroing them.
template <typename T>
class DefaultInitAllocator : public std::allocator<T> {
public:
    template <typename U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };

    DefaultInitAllocator() noexcept = default;
    template <typename U>
    DefaultInitAllocator(const DefaultInitAllocator<U> &) noexcept {}

    template <typename U>
    void construct(U *p) noexcept(std::is_nothrow_default_constructible<U>::value) {
        ::new (static_cast<void *>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U *p, Args &&...args) {
        ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
    }
};

// The per-call result lists. The hop loop makes room for a chunk's edges and then writes every
// element of it, so zero-filling the room first would write that memory twice.
using Int64List = std::vector<int64_t, DefaultInitAllocator<int64_t>>;

}  // namespace velmora
