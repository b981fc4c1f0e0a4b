#pragma once
// Long-term memory: a namespaced key/value map that outlives single runs.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/graph/store_item.h"
#include "engine/core/base/json.h"

namespace tarvello::graph {

using Namespace = std::vector<std::string>;

class Store {
 public:
  virtual ~Store() = default;

  // Stores value under (ns, key), replacing whatever was there.
  virtual void put(const Namespace& ns, const std::string& key, const json& value) = 0;
  // Nothing when nothing is stored there.
  virtual std::optional<StoreItem> get(const Namespace& ns, const std::string& key) = 0;
  // Items whose namespace starts with ns_prefix, at most limit of them. Every
  // store answers a limit of zero or below with no items (see
  // search_limit_admits_nothing); a back end must never hand the number to a
  // query language that reads it otherwise (SQL's LIMIT -1 means "no limit").
  virtual std::vector<StoreItem> search(const Namespace& ns_prefix, std::int32_t limit) = 0;
  virtual void delete_item(const Namespace& ns, const std::string& key) = 0;
  // Namespaces starting with prefix that hold at least one item.
  virtual std::vector<Namespace> list_namespaces(const Namespace& prefix) = 0;
};

// The one rule for a search limit of zero or below, shared by every store.
constexpr bool search_limit_admits_nothing(std::int32_t limit) noexcept { return limit <= 0; }

// True when ns begins with every part of prefix, in order.
inline bool namespace_starts_with(const Namespace& ns, const Namespace& prefix) {
  if (prefix.size() > ns.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (ns[i] != prefix[i]) return false;
  return true;
}

}  // namespace tarvello::graph
