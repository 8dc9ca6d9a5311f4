#pragma once

#include <cstdint>

namespace velmora {

// Read-only, index-based access to a one-dimensional array of native int64 values.
//
// A view is a plain span: it neither owns nor keeps alive the memory it reads. Whoever makes one
// keeps that memory alive and in place for as long as the view is used; the binding holds a
// reference to the caller's array when it is read in place, or to the contiguous native copy it
// made of an array of another layout. In-place writes by the caller to a shared array are seen
// by later reads; the length never changes, because NumPy refuses to resize an array that has
// other references.
class Int64View {
public:
    Int64View() = default;
    Int64View(const int64_t *data, int64_t size) : data_(data), size_(size) {}

    const int64_t *data() const { return data_; }
    int64_t size() const { return size_; }
    int64_t operator[](int64_t i) const { return data_[i]; }

private:
    const int64_t *data_ = nullptr;
    int64_t size_ = 0;
};

}  // namespace velmora
