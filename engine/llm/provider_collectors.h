#pragma once
// Forward declarations of the per-run provider collectors, which the llm
// library's run options and run state hold by shared handle only. Their
// definitions: engine/llm/provider_outcomes.h, engine/llm/provider_loop_history.h.
#include <functional>

#include "sdk/core/stream.h"

namespace ovra {
class NativeArchive;
}  // namespace ovra

namespace tarvello::llm {
// Receives each provider stream event of the run; the same type as the
// provider runtime's ProviderObserver.
using ProviderEventObserver = std::function<void(const ovra::StreamEvent&)>;

class ProviderOutcomes;
class ProviderLoopHistory;
}  // namespace tarvello::llm
