#pragma once
// Forward declarations of the per-run provider collectors, which run
// configurations (and the llm library's run state) hold by shared handle
// only. Their definitions:
// usage/usage_accumulator.h, graph/provider_outcomes.h,
// graph/provider_loop_history.h.
#include <functional>

#include "sdk/core/stream.h"

namespace ovra {
class NativeArchive;
}  // namespace ovra

namespace tarvello {
class UsageAccumulator;
}  // namespace tarvello

namespace tarvello::graph {
// Receives each provider stream event of the run; the same type as the
// provider runtime's tarvello::ProviderObserver.
using ProviderEventObserver = std::function<void(const ovra::StreamEvent&)>;

class ProviderOutcomes;
class ProviderLoopHistory;
}  // namespace tarvello::graph
