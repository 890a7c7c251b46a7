#pragma once

// A queue kept in one block of memory: pushing at the back and popping at the front allocate
// nothing once it has held as many elements before (std::deque allocates and frees a block
// every few elements as it moves). It never gives memory back until it is destroyed.
// Internal to the library.

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace navo::detail {

template <class T>
class ring {
 public:
  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }
  // Element i from the front; i < size().
  T& operator[](std::size_t i) noexcept { return slots_[(head_ + i) % slots_.size()]; }
  const T& operator[](std::size_t i) const noexcept { return slots_[(head_ + i) % slots_.size()]; }
  T& front() noexcept { return slots_[head_]; }
  const T& front() const noexcept { return slots_[head_]; }

  void push_back(T value) {
    if (size_ == slots_.size()) grow();
    slots_[(head_ + size_) % slots_.size()] = std::move(value);
    ++size_;
  }
  // Removes the front element (its slot is left holding T()); the ring must not be empty.
  void pop_front() {
    slots_[head_] = T();
    head_ = (head_ + 1) % slots_.size();
    --size_;
  }

 private:
  void grow() {
    std::vector<T> bigger(std::max<std::size_t>(16, slots_.size() * 2));
    for (std::size_t i = 0; i < size_; ++i) bigger[i] = std::move((*this)[i]);
    slots_ = std::move(bigger);
    head_ = 0;
  }

  std::vector<T> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace navo::detail
