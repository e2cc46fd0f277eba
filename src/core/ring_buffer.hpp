// A fixed-capacity first-in first-out buffer: pushing onto a full buffer drops the oldest
// element. Storage is allocated once, so the trade tape and the price history never allocate
// after a run starts.
#pragma once

#include <cassert>
#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

namespace quillmere {

// The elements fill count_ slots from head_ on, wrapping past the end of the vector. All slots are
// constructed up front, so T needs a default constructor.
template <class T>
class RingBuffer {
 public:
  // A capacity of 0 becomes 1, which keeps the modulo by slots_.size() defined.
  explicit RingBuffer(std::size_t capacity) : slots_(capacity == 0 ? 1 : capacity) {}

  std::size_t capacity() const { return slots_.size(); }
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

  void push_back(T value) {
    if (count_ == slots_.size()) {
      // When full, the oldest slot is also the next to write. With capacity 3 holding a, b, c from
      // slot 0, pushing d overwrites a and moves head_ to 1, so the order reads b, c, d.
      slots_[head_] = std::move(value);
      head_ = (head_ + 1) % slots_.size();
    } else {
      slots_[(head_ + count_) % slots_.size()] = std::move(value);
      ++count_;
    }
  }

  // Index 0 is the oldest element.
  const T& operator[](std::size_t i) const { return slots_[(head_ + i) % slots_.size()]; }
  const T& front() const { return (*this)[0]; }
  // Needs a non-empty buffer: with count_ at 0 the index would wrap round to the largest size_t.
  const T& back() const { return (*this)[count_ - 1]; }

  // Holds a position counted from the oldest element, not a slot. After a push onto a full buffer
  // the same iterator therefore refers to the next newer element.
  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    const_iterator() = default;
    const_iterator(const RingBuffer* rb, std::size_t i) : rb_(rb), i_(i) {}
    reference operator*() const { return (*rb_)[i_]; }
    pointer operator->() const { return &(*rb_)[i_]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      auto t = *this;
      ++i_;
      return t;
    }
    const_iterator& operator--() {
      --i_;
      return *this;
    }
    const_iterator operator--(int) {
      auto t = *this;
      --i_;
      return t;
    }
    const_iterator& operator+=(difference_type n) {
      // A negative n works too, since unsigned arithmetic wraps round to the smaller index.
      i_ += n;
      return *this;
    }
    const_iterator& operator-=(difference_type n) {
      i_ -= n;
      return *this;
    }
    const_iterator operator+(difference_type n) const { return {rb_, i_ + n}; }
    const_iterator operator-(difference_type n) const { return {rb_, i_ - n}; }
    difference_type operator-(const const_iterator& o) const {
      // Converted before subtracting, so the distance to a later position comes out negative.
      return static_cast<difference_type>(i_) - static_cast<difference_type>(o.i_);
    }
    reference operator[](difference_type n) const { return (*rb_)[i_ + n]; }
    // Compares positions only, so both iterators must belong to the same buffer.
    auto operator<=>(const const_iterator& o) const { return i_ <=> o.i_; }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }

   private:
    const RingBuffer* rb_ = nullptr;
    std::size_t i_ = 0;
  };

  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, count_}; }

 private:
  std::vector<T> slots_;
  // Slot of the oldest element; it moves only when a push overwrites that element.
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

}  // namespace quillmere
