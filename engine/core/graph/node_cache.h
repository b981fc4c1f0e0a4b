#pragma once
// Results of pure nodes, keyed by node and input state. Bounded LRU when a
// maximum is set; zero means unbounded.
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "engine/core/graph/cache_scope.h"
#include "engine/core/graph/node_result.h"
#include "sdk/core/fork.h"

namespace tarvello::graph {

struct NodeCacheKey {
  std::string node;
  std::string execution;  // the run's id for an execution-scoped entry, empty when reusable
  std::string state;      // canonical text of the input state
  bool operator==(const NodeCacheKey&) const = default;
};

class NodeCache {
 public:
  std::optional<NodeResult> lookup(const NodeCacheKey& key);
  void store(const NodeCacheKey& key, const NodeResult& result);
  void clear();
  // Drops the entries of one execution (a run that has ended).
  void drop_execution(const std::string& execution);
  void set_max_entries(std::uint64_t max_entries);

  std::uint64_t size() const;
  std::uint64_t hit_count() const;
  std::uint64_t miss_count() const;
  std::uint64_t eviction_count() const;
  std::uint64_t max_entries() const;

 private:
  struct KeyHash {
    std::size_t operator()(const NodeCacheKey& k) const noexcept;
  };
  using Order = std::list<NodeCacheKey>;
  struct Entry {
    NodeResult result;
    Order::iterator position;
  };
  void evict_locked();

  // Held across every fork: a forked child finds its copy whole.
  mutable ovra::fork::Mutex mutex_{"node cache"};
  // The map compares whole keys, never only their hashes.
  std::unordered_map<NodeCacheKey, Entry, KeyHash> entries_;
  Order order_;  // most recently used first
  std::uint64_t max_entries_ = 0;
  std::size_t execution_entries_ = 0;  // entries of one execution, dropped when it ends
  std::uint64_t hits_ = 0, misses_ = 0, evictions_ = 0;
};

}  // namespace tarvello::graph
