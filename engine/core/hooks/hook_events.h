#pragma once
// What a hook sees and what it leaves behind: the runtime event of a phase,
// the invocation the runner derives for one definition, and the receipt of
// each execution attempt.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/canonical/canonical_json.h"
#include "engine/core/context/context_artifact.h"
#include "engine/core/hooks/hook_definition.h"
#include "engine/core/base/json.h"
#include "sdk/core/enums.h"

namespace tarvello {

struct RuntimeEvent {
  std::string type;
  std::string owner_scope;
  std::string run_id;
  json data;
};

struct HookInvocation {
  std::string invocation_id;  // the same for the same runner, definition, phase and event
  std::string definition_id;
  std::string target_id;
  HookPhase phase = HookPhase::MessageAdmitted;
  json input;
};

// Syntax of RFC 6901: empty, or "/"-separated tokens where "~" is followed by
// 0 or 1.
bool valid_json_pointer(std::string_view pointer) noexcept;

bool evaluate(const HookPredicate& predicate, const RuntimeEvent& event);
json map_input(const HookInputMapper& mapper, const RuntimeEvent& event);

enum class HookExecutionStatus : std::uint8_t { Scheduled, Running, Skipped, Succeeded, Failed, TimedOut };

struct HookExecutionReceiptData {
  std::string invocation_id;
  std::uint32_t attempt = 0;
  HookExecutionStatus status = HookExecutionStatus::Scheduled;
  std::string execution_id;
  bool completed = false;  // the target returned (successfully or not)
  bool success = false;
  std::string message;
  std::string error;
};

class HookExecutionReceipt {
 public:
  // Refuses an empty invocation id, an out-of-range status, success that
  // disagrees with the status, and text that is not UTF-8.
  static HookExecutionReceipt create(HookExecutionReceiptData data);

  const HookExecutionReceiptData& data() const { return data_; }
  const std::string& id() const { return sealed_.id; }
  std::string serialize_canonical() const { return sealed_.canonical; }

 private:
  explicit HookExecutionReceipt(HookExecutionReceiptData data);
  HookExecutionReceiptData data_;
  canonical::Sealed sealed_;
};

struct HookExecutionAttempt {
  HookExecutionReceipt receipt;
  std::vector<ContextArtifact> artifacts;
};

}  // namespace tarvello

OVRA_ENUM_NAMES(tarvello::HookExecutionStatus, "Scheduled", "Running", "Skipped", "Succeeded", "Failed", "TimedOut")
