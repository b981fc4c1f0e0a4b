#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/base/json.h"

namespace tarvello::graph {

// One entry of a long-term store.
struct StoreItem {
  std::vector<std::string> ns;  // outermost part first
  std::string key;
  json value;
  std::int64_t created_at = 0;  // Unix epoch milliseconds
  std::int64_t updated_at = 0;  // Unix epoch milliseconds
};

}  // namespace tarvello::graph
