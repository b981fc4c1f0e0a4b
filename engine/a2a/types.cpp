/*
 * Turns task states into protocol text, builds text parts, and decides from a stream event's
 * payload whether the exchange is over.
 */
#include "engine/a2a/types.h"

namespace tarvello::a2a {

std::string task_state_to_string(TaskState state) {
  switch (state) {
    case TaskState::Submitted: return "submitted";
    case TaskState::Working: return "working";
    case TaskState::InputRequired: return "input-required";
    case TaskState::Completed: return "completed";
    case TaskState::Canceled: return "canceled";
    case TaskState::Failed: return "failed";
    case TaskState::Rejected: return "rejected";
    case TaskState::AuthRequired: return "auth-required";
    case TaskState::Unknown: return "unknown";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "unknown";
}

Part Part::text_part(std::string text) {
  Part part;
  part.kind = "text";
  part.text = std::move(text);
  return part;
}

// The Task case relies on TaskState's declaration order: Submitted (0) and Working (1) continue,
// while InputRequired (2) through Unknown (8) end the exchange.
bool StreamEvent::is_final() const {
  switch (type) {
    case Type::StatusUpdate: return status_update && status_update->final;
    case Type::Task:
      // Anything past Working (input or auth required included) hands the
      // turn back to the caller.
      return !task || static_cast<std::int32_t>(task->status.state) > static_cast<std::int32_t>(TaskState::Working);
    // Not final even when last_chunk is set.
    case Type::ArtifactUpdate: break;
  }
  return false;
}

}  // namespace tarvello::a2a
