#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/json.h"
#include "engine/core/provider_outcome.h"
#include "sdk/core/message.h"
#include "sdk/core/usage.h"

namespace tarvello::graph {

enum class RunStatus : std::int32_t { Completed = 0, Interrupted = 1, StepLimit = 2, SafePoint = 3 };

// The key of the run output under which the engine keeps its bookkeeping.
inline constexpr const char* kRunBookkeepingKey = "_tarvello";

// Completion record of one run.
struct RunResult {
  json output;  // serialized final state, bookkeeping under "_tarvello"
  bool interrupted = false;
  std::string interrupt_node;
  json interrupt_value;
  std::string checkpoint_id;
  std::vector<std::string> execution_trace;
  ovra::Usage usage;  // actual cumulative provider reports, not reservations
  std::vector<ovra::Message> native_messages;
  std::vector<ProviderOutcome> provider_outcomes;

  RunResult() = default;
  RunResult(const RunResult&) = default;
  RunResult(RunResult&&) = default;
  RunResult& operator=(const RunResult&) = default;
  RunResult& operator=(RunResult&&) = default;
  // Every run makes and drops one: its output is freed the cheap way.
  ~RunResult() {
    release_members(output);
    release_members(interrupt_value);
  }

  // The step limit stopped execution while runnable work remained.
  bool max_steps_exhausted() const noexcept { return bookkeeping_flag("max_steps_exhausted"); }
  bool safe_point_reached() const noexcept { return bookkeeping_flag("safe_point"); }
  RunStatus status() const noexcept {
    if (interrupted) return RunStatus::Interrupted;
    if (safe_point_reached()) return RunStatus::SafePoint;
    if (max_steps_exhausted()) return RunStatus::StepLimit;
    return RunStatus::Completed;
  }

  // A boolean member of an object, or fallback when value is no object, the
  // key is missing or null, or the member is not a boolean.
  static bool json_bool_or_default(const json& value, const char* key, bool fallback) noexcept {
    if (!value.is_object()) return fallback;
    auto it = value.find(key);
    if (it == value.end() || it->is_null()) return fallback;
    if (!it->is_boolean()) return fallback;
    return it->get<bool>();
  }

 private:
  bool bookkeeping_flag(const char* key) const noexcept {
    if (!output.is_object()) return false;
    auto it = output.find(kRunBookkeepingKey);
    if (it == output.end() || !it->is_object()) return false;
    return json_bool_or_default(*it, key, false);
  }
};

}  // namespace tarvello::graph
