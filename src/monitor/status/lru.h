#pragma once
// A fixed-size least-recently-used cache, safe for concurrent use.
//
// Get and Add make a key the most recently used; Peek does not. When full, Add
// drops the least recently used key (and calls the eviction callback, outside
// the lock) to admit the new one. Keys lists the keys oldest first.

#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ferrow::monitor::status {

template <typename K, typename V>
class LruCache {
 public:
  using EvictFn = std::function<void(const K&, const V&)>;

  explicit LruCache(size_t capacity, EvictFn on_evict = nullptr)
      : capacity_(capacity == 0 ? 1 : capacity), on_evict_(std::move(on_evict)) {}
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  std::optional<V> Get(const K& key) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    order_.splice(order_.end(), order_, it->second);
    return it->second->second;
  }

  std::optional<V> Peek(const K& key) const {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    return it->second->second;
  }

  bool Contains(const K& key) const {
    std::lock_guard lock(mu_);
    return index_.count(key) != 0;
  }

  // Adds or replaces the value; true when another key was dropped for it.
  bool Add(const K& key, V value) {
    std::optional<std::pair<K, V>> evicted;
    {
      std::lock_guard lock(mu_);
      auto it = index_.find(key);
      if (it != index_.end()) {
        it->second->second = std::move(value);
        order_.splice(order_.end(), order_, it->second);
        return false;
      }
      if (index_.size() >= capacity_) {
        evicted.emplace(std::move(order_.front()));
        index_.erase(evicted->first);
        order_.pop_front();
      }
      order_.emplace_back(key, std::move(value));
      index_.emplace(key, std::prev(order_.end()));
    }
    if (evicted && on_evict_) on_evict_(evicted->first, evicted->second);
    return evicted.has_value();
  }

  // Returns the existing value (made most recently used), or adds make().
  template <typename Make>
  V GetOrAdd(const K& key, Make make) {
    if (auto v = Get(key)) return *v;
    V value = make();
    Add(key, value);
    return value;
  }

  std::vector<K> Keys() const {
    std::lock_guard lock(mu_);
    std::vector<K> keys;
    keys.reserve(order_.size());
    for (const auto& [k, v] : order_) keys.push_back(k);
    return keys;
  }

  size_t Len() const {
    std::lock_guard lock(mu_);
    return index_.size();
  }

  size_t Capacity() const { return capacity_; }

 private:
  using Entry = std::pair<K, V>;
  const size_t capacity_;
  EvictFn on_evict_;
  mutable std::mutex mu_;
  std::list<Entry> order_;  // oldest first
  std::unordered_map<K, typename std::list<Entry>::iterator> index_;
};

}  // namespace ferrow::monitor::status
