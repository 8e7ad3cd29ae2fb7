// Fixed-capacity ring, oldest element first. Adding to a full ring drops the oldest element.
// Storage grows as elements arrive, so a device that never answers costs nothing.
// Every element added gets the next serial number (from 0, never reused, not even after clear()),
// so a reader can tell which elements it has already seen.
// Not thread-safe.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace tallyrig {

template <typename T>
class Ring {
 public:
  explicit Ring(std::size_t capacity) : capacity_(capacity) {}

  std::size_t size() const { return items_.size(); }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return items_.empty(); }

  // i = 0 is the oldest element.
  const T& operator[](std::size_t i) const { return items_[(head_ + i) % items_.size()]; }
  const T& back() const { return (*this)[size() - 1]; }

  // How many elements were ever added: the serial number the next one gets. Element i has the
  // serial pushed() - size() + i.
  std::uint64_t pushed() const { return pushed_; }

  void push_back(T item) {
    if (capacity_ == 0) return;
    ++pushed_;
    if (items_.size() < capacity_) {
      // Grow by doubling, but never past the capacity: a full ring holds no spare room.
      if (items_.size() == items_.capacity()) {
        items_.reserve(std::min(capacity_, std::max<std::size_t>(4, 2 * items_.size())));
      }
      items_.push_back(std::move(item));
      return;
    }
    items_[head_] = std::move(item);
    head_ = (head_ + 1) % capacity_;
  }

  void clear() {
    items_.clear();
    items_.shrink_to_fit();
    head_ = 0;
  }

 private:
  std::size_t capacity_;
  std::size_t head_ = 0;  // index of the oldest element once the ring is full
  std::uint64_t pushed_ = 0;
  std::vector<T> items_;
};

}  // namespace tallyrig
