#pragma once
// Typed provider messages in checkpoints. A checkpoint's channel values hold
// the portable form of messages only; the typed list (native replay state
// included) travels in the checkpoint's metadata, in the canonical value
// format, so that every store keeps it and a resumed run sends the provider
// exactly what it sent back.
#include "engine/core/graph/checkpoint.h"
#include "engine/core/graph/graph_state.h"
#include "engine/core/json.h"

namespace tarvello::graph {

// The metadata key: {channel: [canonical message, ...]}.
inline constexpr const char* kTypedMessagesKey = "typed_messages";

// Adds the state's captured typed messages to metadata (nothing when none).
void add_typed_messages(json& metadata, const GraphState& state);
// Gives restored channels their typed messages back where the saved ones
// still describe the channel's value; anything unreadable is skipped.
void restore_typed_messages(GraphState& state, const json& metadata);

// The checkpoint paused on an interrupt of the tool gate.
bool answers_tool_gate(const Checkpoint& checkpoint);

}  // namespace tarvello::graph
