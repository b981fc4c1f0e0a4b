#pragma once
// The graph library's one wall-clock reading, in milliseconds since the epoch:
// checkpoint and pending-write timestamps, and the store's item times.
#include <cstdint>

namespace tarvello::graph {

std::int64_t now_ms();

}  // namespace tarvello::graph
