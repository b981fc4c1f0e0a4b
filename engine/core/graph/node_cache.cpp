/*
 * Remembers node results in a hash map paired with a recency list: each map entry stores its key's
 * position in the list, and the back of the list is the next key to evict. Map, list and the count
 * of execution-scoped entries must change together under the lock.
 */
#include "engine/core/graph/node_cache.h"

#include <functional>

namespace tarvello::graph {

// Shifting the running seed makes the order of the fields count, so equal texts in swapped fields
// normally hash apart.
std::size_t NodeCache::KeyHash::operator()(const NodeCacheKey& k) const noexcept {
  std::hash<std::string> h;
  std::size_t seed = h(k.node);
  seed ^= h(k.execution) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  seed ^= h(k.state) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  return seed;
}

std::optional<NodeResult> NodeCache::lookup(const NodeCacheKey& key) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    ++misses_;
    return std::nullopt;
  }
  ++hits_;
  // splice relinks the node without copying it, so the stored position stays valid.
  order_.splice(order_.begin(), order_, it->second.position);
  return it->second.result;
}

void NodeCache::store(const NodeCacheKey& key, const NodeResult& result) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    // Replacing a result adds no entry, so nothing needs evicting.
    it->second.result = result;
    order_.splice(order_.begin(), order_, it->second.position);
    return;
  }
  // Listed first, since the map entry needs the new node's iterator.
  order_.push_front(key);
  entries_.emplace(key, Entry{result, order_.begin()});
  if (!key.execution.empty()) ++execution_entries_;
  evict_locked();
}

void NodeCache::evict_locked() {
  while (max_entries_ != 0 && entries_.size() > max_entries_) {
    if (!order_.back().execution.empty()) --execution_entries_;
    // The map entry is erased before the list node, which owns the key used to find it.
    entries_.erase(order_.back());
    order_.pop_back();
    ++evictions_;
  }
}

// The maximum and the hit, miss and eviction counts survive a clear.
void NodeCache::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
  order_.clear();
  execution_entries_ = 0;
}

void NodeCache::drop_execution(const std::string& execution) {
  // An empty execution marks reusable entries, which must outlast any run.
  if (execution.empty()) return;
  std::lock_guard lock(mutex_);
  // Saves walking the whole list when no entry belongs to an execution.
  if (execution_entries_ == 0) return;
  for (auto it = order_.begin(); it != order_.end();) {
    if (it->execution != execution) {
      ++it;
      continue;
    }
    entries_.erase(*it);
    it = order_.erase(it);
    --execution_entries_;
  }
}

void NodeCache::set_max_entries(std::uint64_t max_entries) {
  std::lock_guard lock(mutex_);
  max_entries_ = max_entries;
  // A lower maximum takes effect at once: going from 5 entries to a maximum of 3 drops the two
  // least recently used.
  evict_locked();
}

std::uint64_t NodeCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}
std::uint64_t NodeCache::hit_count() const {
  std::lock_guard lock(mutex_);
  return hits_;
}
std::uint64_t NodeCache::miss_count() const {
  std::lock_guard lock(mutex_);
  return misses_;
}
std::uint64_t NodeCache::eviction_count() const {
  std::lock_guard lock(mutex_);
  return evictions_;
}
std::uint64_t NodeCache::max_entries() const {
  std::lock_guard lock(mutex_);
  return max_entries_;
}

}  // namespace tarvello::graph
