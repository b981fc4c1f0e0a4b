#pragma once
#include <cstdint>

namespace tarvello::graph {

// How long a node-cache entry may be reused: within one execution, or across
// executions of the same graph.
enum class CacheScope : std::int32_t { Execution = 0, Reusable = 1 };

}  // namespace tarvello::graph
