/*
 * Saving collects one entry per channel with captured messages under a single metadata key, and
 * restoring hands each entry back to the state through recapture. Both convert channel by channel,
 * so a list that fails to convert costs only that channel its typed form.
 */
#include "engine/core/graph/typed_checkpoint.h"

#include <memory>
#include <vector>

#include "engine/core/tool_gate.h"
#include "sdk/codecs/value_codec.h"

namespace tarvello::graph {

void add_typed_messages(json& metadata, const GraphState& state) {
  json typed = json::object();
  for (const auto& name : state.channel_names()) {
    auto captured = state.captured_provider_messages(name);
    if (!captured) continue;
    try {
      typed[name] = ovra::codecs::messages_to_json(*captured);
    } catch (const std::exception&) {
      // A message the canonical form refuses keeps its portable form only.
    }
  }
  // Leaving here keeps the caller's metadata untouched, whatever its type.
  if (typed.empty()) return;
  // A string key cannot index an array or a scalar, so metadata of such a type is replaced, its
  // old value lost.
  if (!metadata.is_object()) metadata = json::object();
  metadata[kTypedMessagesKey] = std::move(typed);
}

void restore_typed_messages(GraphState& state, const json& metadata) {
  if (!metadata.is_object()) return;
  auto saved = metadata.find(kTypedMessagesKey);
  if (saved == metadata.end() || !saved->is_object()) return;
  for (const auto& [name, messages] : saved->items()) {
    try {
      auto typed = std::make_shared<const std::vector<ovra::Message>>(ovra::codecs::messages_from_json(messages));
      state.recapture(name, std::move(typed));
    } catch (const std::exception&) {
      // Unreadable: the channel keeps its portable messages.
    }
  }
}

// The phase alone does not decide: the origin recorded in the metadata's interrupt must match too.
bool answers_tool_gate(const Checkpoint& checkpoint) {
  if (checkpoint.interrupt_phase != CheckpointPhase::NodeInterrupt || !checkpoint.metadata.is_object()) return false;
  auto interrupt = checkpoint.metadata.find("interrupt");
  return interrupt != checkpoint.metadata.end() && interrupt->is_object() &&
         interrupt->value("origin", std::string()) == kToolGateOrigin;
}

}  // namespace tarvello::graph
