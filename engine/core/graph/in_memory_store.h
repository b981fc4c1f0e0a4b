#pragma once
#include <map>
#include <mutex>
#include <utility>

#include "engine/core/graph/store.h"
#include "sdk/core/fork.h"

namespace tarvello::graph {

// Reference store: everything in one process-lifetime map, thread-safe.
// search and list_namespaces answer in namespace order, then key order.
class InMemoryStore : public Store {
 public:
  void put(const Namespace& ns, const std::string& key, const json& value) override;
  std::optional<StoreItem> get(const Namespace& ns, const std::string& key) override;
  std::vector<StoreItem> search(const Namespace& ns_prefix, std::int32_t limit) override;
  void delete_item(const Namespace& ns, const std::string& key) override;
  std::vector<Namespace> list_namespaces(const Namespace& prefix) override;
  std::size_t size() const;

 private:
  // Held across every fork: a forked child finds its copy whole.
  mutable ovra::fork::Mutex mutex_{"in-memory store"};
  std::map<std::pair<Namespace, std::string>, StoreItem> items_;
};

}  // namespace tarvello::graph
