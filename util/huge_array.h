// HugeArray: a growable array over AllocateLarge for the value index's
// dictionaries (entries by id, counts by id, byte arenas), which reach
// hundreds of megabytes as a log of ten million records is replayed.
//
// It grows by doubling, as std::vector does, but through GrowLarge, which
// moves a mapped array's pages instead of copying its elements into a new
// array: a vector that doubles holds the old array and the new one at
// once, and for the value index those moments made the open's peak memory.
// Elements are therefore moved by their bytes, without their move
// constructors: T must stay valid when its bytes are copied elsewhere and
// the original is forgotten (no pointer into itself), as the plain structs,
// numbers and PostingSet (one word, owning at most a heap block elsewhere)
// it holds do.
//
// Operations that grow throw std::bad_alloc when memory runs out, leaving
// the array as it was. Thread-safety: none; the owner's lock covers it.
#ifndef QUILLON_UTIL_HUGE_ARRAY_H_
#define QUILLON_UTIL_HUGE_ARRAY_H_

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#include "util/huge_pages.h"

namespace db {

template <typename T>
class HugeArray {
 public:
  HugeArray() = default;
  ~HugeArray() { Release(); }
  HugeArray(HugeArray&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  HugeArray& operator=(HugeArray&& other) noexcept {
    if (this != &other) {
      Release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  HugeArray(const HugeArray&) = delete;
  HugeArray& operator=(const HugeArray&) = delete;

  void swap(HugeArray& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  T& back() { return data_[size_ - 1]; }

  void reserve(std::size_t n) {
    if (n > capacity_) Regrow(n);
  }

  template <typename... Args>
  T& emplace_back(Args&&... args) {
    if (size_ == capacity_) Regrow(Grown(size_ + 1));
    T* at = new (data_ + size_) T(std::forward<Args>(args)...);
    ++size_;
    return *at;
  }
  void push_back(T value) { emplace_back(std::move(value)); }
  void pop_back() { data_[--size_].~T(); }

  // Grows to n elements, copies of fill, or drops the ones past n.
  void resize(std::size_t n, const T& fill = T()) {
    if (n > capacity_) Regrow(Grown(n));
    for (; size_ > n; --size_) data_[size_ - 1].~T();
    for (; size_ < n; ++size_) new (data_ + size_) T(fill);
  }
  void assign(std::size_t n, const T& fill) {
    clear();
    resize(n, fill);
  }
  void clear() { resize(0); }

  // Appends n elements copied from from (for arrays of bytes).
  void append(const T* from, std::size_t n) {
    if (n > capacity_ - size_) Regrow(Grown(size_ + n));
    std::copy(from, from + n, data_ + size_);
    size_ += n;
  }
  void append(std::string_view bytes) {
    static_assert(sizeof(T) == 1);
    append(reinterpret_cast<const T*>(bytes.data()), bytes.size());
  }

 private:
  // The capacity for at least n elements: double the present one.
  std::size_t Grown(std::size_t n) const { return std::max({n, 2 * capacity_, std::size_t{16}}); }

  void Regrow(std::size_t capacity) {
    if (capacity > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    void* grown = GrowLarge(data_, capacity_ * sizeof(T), capacity * sizeof(T));
    if (grown == nullptr) throw std::bad_alloc();
    data_ = static_cast<T*>(grown);
    capacity_ = capacity;
  }

  void Release() {
    for (std::size_t i = 0; i < size_; ++i) data_[i].~T();
    FreeLarge(data_, capacity_ * sizeof(T));
    data_ = nullptr;
    size_ = capacity_ = 0;
  }

  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// A byte arena of the value index's dictionaries.
using HugeByteArray = HugeArray<char>;

}  // namespace db

#endif  // QUILLON_UTIL_HUGE_ARRAY_H_
