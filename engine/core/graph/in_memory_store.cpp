/*
 * Keeps items in one ordered map, sorted by namespace and then by key, and returns copies made
 * under the lock, so a caller holds no reference into the map. The two prefix queries rely on that
 * order: they jump to the first possible match and stop at the first namespace without the prefix.
 */
#include "engine/core/graph/in_memory_store.h"

#include "engine/core/graph/detail/clock.h"

namespace tarvello::graph {

void InMemoryStore::put(const Namespace& ns, const std::string& key, const json& value) {
  const std::int64_t now = now_ms();
  std::lock_guard lock(mutex_);
  auto [it, inserted] = items_.try_emplace({ns, key});
  StoreItem& item = it->second;
  // Overwriting an existing key keeps its created_at; a put after delete_item starts a new one.
  if (inserted) {
    item.ns = ns;
    item.key = key;
    item.created_at = now;
  }
  item.value = value;
  item.updated_at = now;
}

std::optional<StoreItem> InMemoryStore::get(const Namespace& ns, const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = items_.find({ns, key});
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

std::vector<StoreItem> InMemoryStore::search(const Namespace& ns_prefix, std::int32_t limit) {
  std::vector<StoreItem> out;
  if (search_limit_admits_nothing(limit)) return out;
  std::lock_guard lock(mutex_);
  // Keys sort by namespace first, so the matches form one run from the prefix on.
  for (auto it = items_.lower_bound({ns_prefix, std::string()}); it != items_.end(); ++it) {
    if (!namespace_starts_with(it->first.first, ns_prefix)) break;
    out.push_back(it->second);
    // Tested after the push, when the size is at least 1, so a limit of 2 stops at the second
    // match, while 0 would never stop the scan.
    if (out.size() == static_cast<std::size_t>(limit)) break;
  }
  return out;
}

void InMemoryStore::delete_item(const Namespace& ns, const std::string& key) {
  std::lock_guard lock(mutex_);
  items_.erase({ns, key});
}

std::vector<Namespace> InMemoryStore::list_namespaces(const Namespace& prefix) {
  std::vector<Namespace> out;
  std::lock_guard lock(mutex_);
  for (auto it = items_.lower_bound({prefix, std::string()}); it != items_.end(); ++it) {
    const Namespace& ns = it->first.first;
    if (!namespace_starts_with(ns, prefix)) break;
    // Items of one namespace are adjacent, so comparing with the last one added is enough to list
    // each once.
    if (out.empty() || out.back() != ns) out.push_back(ns);
  }
  return out;
}

std::size_t InMemoryStore::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

}  // namespace tarvello::graph
