#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/base/cancel_token.h"
#include "engine/core/graph/channel_values.h"
#include "engine/core/graph/run_extension.h"
#include "engine/core/graph/stream_mode.h"
#include "engine/core/graph/task_tally.h"
#include "engine/core/base/json.h"
#include "sdk/core/message.h"

namespace tarvello {
class UsageAccumulator;
}  // namespace tarvello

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
  std::shared_ptr<CancelToken> cancel_token;
  std::shared_ptr<UsageAccumulator> usage;  // empty: the engine makes one per run
  // The run's options for the library that fills its extension slot, of
  // that library's type; empty: its defaults. Copies share them, so a change
  // replaces the whole value.
  std::shared_ptr<const RunExtensionOptions> extension;
  bool resume_if_exists = false;
  // Counts the run's node tasks, those inside its subgraphs too, and stops
  // its steps at the tally's limit; empty: no tally.
  std::shared_ptr<TaskTally> task_tally;
};

}  // namespace tarvello::graph
