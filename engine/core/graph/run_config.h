#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/base/cancel_token.h"
#include "engine/core/graph/channel_values.h"
#include "engine/core/graph/provider_collectors.h"
#include "engine/core/graph/stream_mode.h"
#include "engine/core/base/json.h"
#include "sdk/core/message.h"

namespace tarvello::graph {

// What one run does.
struct RunConfig {
  std::string thread_id;
  // The channel values the run starts with. Each value is committed once and
  // shared by every copy of the config and the runs' states: a run given a
  // large value neither copies it nor converts it again.
  ChannelValues input;
  std::int32_t max_steps = 50;
  StreamMode stream_mode = StreamMode::ALL;
  // Typed message history that replaces the "messages" channel; absent keeps it.
  std::optional<std::vector<ovra::Message>> provider_messages;
  std::shared_ptr<ovra::NativeArchive> native_history_archive;
  ProviderEventObserver on_provider_event;  // empty: no observer
  std::shared_ptr<ProviderOutcomes> provider_outcomes;
  std::shared_ptr<ProviderLoopHistory> provider_loop_history;
  std::shared_ptr<CancelToken> cancel_token;
  std::shared_ptr<UsageAccumulator> usage;  // empty: the engine makes one per run
  std::uint64_t model_token_budget = 0;     // 0 disables the ceiling
  std::uint64_t engine_reserved = 0;        // engine bookkeeping, never exposed
  bool resume_if_exists = false;
};

}  // namespace tarvello::graph
