#pragma once
// Forward declarations of the per-run provider collectors. Their merge and
// snapshot rules are templates over the provider SDK's usage, message and
// outcome types (usage/usage_accumulator.h, graph/provider_outcomes.h,
// graph/provider_loop_history.h); each name below becomes a class deriving
// from its template once those types exist, for example
//   class UsageAccumulator : public BasicUsageAccumulator<ovra::Usage> {};
// Runs and contexts hold them by shared handle only, so nothing else changes.
namespace ovra {
class NativeArchive;
}  // namespace ovra

namespace tarvello {
class UsageAccumulator;
}  // namespace tarvello

namespace tarvello::graph {
class ProviderOutcomes;
class ProviderLoopHistory;
}  // namespace tarvello::graph
