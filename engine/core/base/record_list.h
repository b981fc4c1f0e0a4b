/*
 * Presents a vector of shared pointers as a sequence of T: accessors and iterators follow the
 * pointer in a slot, and changes to the list's length move pointers, not elements. Copying makes
 * new elements, while moving hands over the existing pointers. Positions are not checked, so
 * callers keep them in range.
 */
#pragma once
// A list of records whose elements never move. Each element lives behind its
// own shared pointer, so a reference (or a share) taken to one element stays
// valid while the list grows, shrinks or is cleared. Copying the list copies
// the elements: a RecordList is a value, like std::vector.
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

namespace tarvello {

template <class T>
class RecordList {
  using Slots = std::vector<std::shared_ptr<T>>;

  // One template serves both iterator kinds: Slot is the vector's iterator and Ref is T& or const
  // T&. These iterators follow the vector's invalidation rules, so growth can invalidate them even
  // though references to the elements stay valid.
  template <class Slot, class Ref>
  class Iter {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = std::remove_reference_t<Ref>*;
    using reference = Ref;
    Iter() = default;
    explicit Iter(Slot it) : it_(it) {}
    reference operator*() const { return **it_; }
    pointer operator->() const { return it_->get(); }
    reference operator[](difference_type n) const { return *it_[n]; }
    Iter& operator++() {
      ++it_;
      return *this;
    }
    Iter operator++(int) {
      Iter t = *this;
      ++it_;
      return t;
    }
    Iter& operator--() {
      --it_;
      return *this;
    }
    Iter operator--(int) {
      Iter t = *this;
      --it_;
      return t;
    }
    Iter& operator+=(difference_type n) {
      it_ += n;
      return *this;
    }
    Iter& operator-=(difference_type n) {
      it_ -= n;
      return *this;
    }
    friend Iter operator+(Iter a, difference_type n) { return a += n; }
    friend Iter operator+(difference_type n, Iter a) { return a += n; }
    friend Iter operator-(Iter a, difference_type n) { return a -= n; }
    friend difference_type operator-(const Iter& a, const Iter& b) { return a.it_ - b.it_; }
    friend bool operator==(const Iter& a, const Iter& b) { return a.it_ == b.it_; }
    friend auto operator<=>(const Iter& a, const Iter& b) { return a.it_ <=> b.it_; }
    Slot slot() const { return it_; }

   private:
    Slot it_{};
  };

 public:
  using value_type = T;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = T&;
  using const_reference = const T&;
  using iterator = Iter<typename Slots::iterator, T&>;
  using const_iterator = Iter<typename Slots::const_iterator, const T&>;

  RecordList() = default;
  RecordList(std::initializer_list<T> init) {
    for (const auto& v : init) push_back(v);
  }
  explicit RecordList(const std::vector<T>& values) {
    slots_.reserve(values.size());
    for (const auto& v : values) push_back(v);
  }
  RecordList(const RecordList& other) {
    slots_.reserve(other.slots_.size());
    for (const auto& s : other.slots_) slots_.push_back(std::make_shared<T>(*s));
  }
  RecordList(RecordList&&) noexcept = default;
  // The copy is finished before the swap, so if copying an element throws, this list is unchanged.
  // The old elements are released with the local copy.
  RecordList& operator=(const RecordList& other) {
    if (this != &other) {
      RecordList copy(other);
      slots_.swap(copy.slots_);
    }
    return *this;
  }
  // The old elements pass to other and live until it drops them. Moving a list onto itself changes
  // nothing.
  RecordList& operator=(RecordList&& other) noexcept {
    slots_.swap(other.slots_);
    return *this;
  }

  size_type size() const noexcept { return slots_.size(); }
  bool empty() const noexcept { return slots_.empty(); }
  void reserve(size_type n) { slots_.reserve(n); }

  T& operator[](size_type i) { return *slots_[i]; }
  // Constness reaches the element here, which a const shared_ptr alone would not give.
  const T& operator[](size_type i) const { return *slots_[i]; }
  T& back() { return *slots_.back(); }
  const T& back() const { return *slots_.back(); }
  T& front() { return *slots_.front(); }
  const T& front() const { return *slots_.front(); }

  // Shared ownership of one element: it outlives its removal from the list.
  const std::shared_ptr<T>& share(size_type i) const { return slots_[i]; }

  void push_back(T value) { slots_.push_back(std::make_shared<T>(std::move(value))); }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    // The element is built before the vector grows, so the arguments may refer to elements of this
    // same list.
    slots_.push_back(std::make_shared<T>(std::forward<Args>(args)...));
    return *slots_.back();
  }
  // A pos equal to size() appends; otherwise the pointers from pos on shift by one place.
  void insert(size_type pos, T value) {
    slots_.insert(slots_.begin() + static_cast<difference_type>(pos), std::make_shared<T>(std::move(value)));
  }
  // Removes the element at pos and hands back its share.
  std::shared_ptr<T> take(size_type pos) {
    auto it = slots_.begin() + static_cast<difference_type>(pos);
    // This leaves the slot null only until the erase below closes the gap, so no empty slot
    // remains for the accessors to follow.
    std::shared_ptr<T> out = std::move(*it);
    slots_.erase(it);
    return out;
  }
  // The returned share is discarded, so the element is destroyed here unless someone else holds a
  // share.
  void erase(size_type pos) { take(pos); }
  // Removes the half-open range from first up to, but not including, last: erase(1, 3) on five
  // elements removes those at 1 and 2 and leaves three.
  void erase(size_type first, size_type last) {
    slots_.erase(slots_.begin() + static_cast<difference_type>(first),
                 slots_.begin() + static_cast<difference_type>(last));
  }
  void pop_back() { slots_.pop_back(); }
  void clear() noexcept { slots_.clear(); }
  // Only shortens: with five elements truncate(2) erases positions 2 to 4, while truncate(8) does
  // nothing.
  void truncate(size_type n) {
    if (n < slots_.size()) erase(n, slots_.size());
  }

  iterator begin() { return iterator(slots_.begin()); }
  iterator end() { return iterator(slots_.end()); }
  const_iterator begin() const { return const_iterator(slots_.cbegin()); }
  const_iterator end() const { return const_iterator(slots_.cend()); }

  std::vector<T> to_vector() const {
    std::vector<T> out;
    out.reserve(slots_.size());
    for (const auto& s : slots_) out.push_back(*s);
    return out;
  }

 private:
  // Each slot holds a non-null pointer between calls; the accessors, iterators and copies
  // dereference it without a check.
  Slots slots_;
};

}  // namespace tarvello
