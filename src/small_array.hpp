// One small array type for the module: on the stack for the usual handful of elements, on the
// heap once it grows (the module throws no C++ exceptions, so no std::vector).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

// An array on the stack for the usual handful of elements that moves to the heap when it grows.
// For trivially copyable elements only.
template <class T, std::size_t Inline>
class SmallArray {
    static_assert(std::is_trivially_copyable_v<T>, "elements move with memcpy");

public:
    SmallArray() = default;
    SmallArray(const SmallArray&) = delete;
    SmallArray& operator=(const SmallArray&) = delete;
    ~SmallArray() {
        if (data_ != inline_) std::free(data_);
    }

    // Room for n elements; false with MemoryError set.
    bool reserve(std::size_t n) {
        if (n <= capacity_) return true;
        const std::size_t capacity = std::max(n, 2 * capacity_);
        if (capacity > SIZE_MAX / sizeof(T)) {
            PyErr_NoMemory();
            return false;
        }
        auto* grown = static_cast<T*>(std::malloc(capacity * sizeof(T)));
        if (grown == nullptr) {
            PyErr_NoMemory();
            return false;
        }
        std::memcpy(grown, data_, size_ * sizeof(T));
        if (data_ != inline_) std::free(data_);
        data_ = grown;
        capacity_ = capacity;
        return true;
    }
    bool push(const T& value) {
        if (!reserve(size_ + 1)) return false;
        data_[size_++] = value;
        return true;
    }
    T* data() { return data_; }
    const T* data() const { return data_; }
    T& operator[](std::size_t i) { return data_[i]; }
    const T& operator[](std::size_t i) const { return data_[i]; }
    std::size_t size() const { return size_; }

private:
    T inline_[Inline];
    T* data_ = inline_;
    std::size_t size_ = 0;
    std::size_t capacity_ = Inline;
};
