// A map kept as one vector of (key, value) pairs sorted by key: read like a
// std::map (ascending iteration, find, count, operator[]), but built from a
// whole load in one sort and freed in one go. Tens of thousands of entries
// made record by record would cost a node allocation and a tree search each.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tundrel::overview {

template <class Key, class T>
class FlatMap {
 public:
  using key_type = Key;
  using mapped_type = T;
  using value_type = std::pair<Key, T>;
  using container_type = std::vector<value_type>;
  using iterator = typename container_type::iterator;
  using const_iterator = typename container_type::const_iterator;
  using size_type = std::size_t;

  FlatMap() = default;

  // Entries in any order; of equal keys the last one stays, as repeated
  // insert_or_assign calls would leave it.
  static FlatMap from_unsorted(container_type entries) {
    FlatMap out;
    if (!std::is_sorted(entries.begin(), entries.end(), key_less)) {
      std::stable_sort(entries.begin(), entries.end(), key_less);
    }
    out.entries_ = std::move(entries);
    out.keep_last_of_equal_keys();
    return out;
  }

  iterator begin() noexcept { return entries_.begin(); }
  iterator end() noexcept { return entries_.end(); }
  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }
  const_iterator cbegin() const noexcept { return entries_.begin(); }
  const_iterator cend() const noexcept { return entries_.end(); }

  size_type size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  void clear() noexcept { entries_.clear(); }

  iterator lower_bound(const Key& key) { return std::lower_bound(entries_.begin(), entries_.end(), key, key_below); }
  const_iterator lower_bound(const Key& key) const {
    return std::lower_bound(entries_.begin(), entries_.end(), key, key_below);
  }
  iterator find(const Key& key) {
    auto it = lower_bound(key);
    return it != entries_.end() && !(key < it->first) ? it : entries_.end();
  }
  const_iterator find(const Key& key) const {
    auto it = lower_bound(key);
    return it != entries_.end() && !(key < it->first) ? it : entries_.end();
  }
  size_type count(const Key& key) const { return find(key) == end() ? 0 : 1; }
  bool contains(const Key& key) const { return find(key) != end(); }

  T& at(const Key& key) {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("FlatMap::at");
    return it->second;
  }
  const T& at(const Key& key) const {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("FlatMap::at");
    return it->second;
  }

  T& operator[](const Key& key) {
    auto it = lower_bound(key);
    if (it == entries_.end() || key < it->first) it = entries_.emplace(it, key, T());
    return it->second;
  }
  std::pair<iterator, bool> insert_or_assign(const Key& key, T value) {
    auto it = lower_bound(key);
    if (it != entries_.end() && !(key < it->first)) {
      it->second = std::move(value);
      return {it, false};
    }
    return {entries_.emplace(it, key, std::move(value)), true};
  }
  size_type erase(const Key& key) {
    auto it = find(key);
    if (it == end()) return 0;
    entries_.erase(it);
    return 1;
  }

  bool operator==(const FlatMap&) const = default;

 private:
  static bool key_less(const value_type& a, const value_type& b) { return a.first < b.first; }
  static bool key_below(const value_type& entry, const Key& key) { return entry.first < key; }

  // Sorted and stable: the last of each run of equal keys is the one to keep.
  void keep_last_of_equal_keys() {
    if (entries_.size() < 2) return;
    auto out = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      auto next = std::next(it);
      if (next != entries_.end() && !(it->first < next->first)) continue;
      if (out != it) *out = std::move(*it);
      ++out;
    }
    entries_.erase(out, entries_.end());
  }

  container_type entries_;
};

}  // namespace tundrel::overview
