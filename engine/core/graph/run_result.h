#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/graph/channel_values.h"
#include "engine/core/base/json.h"
#include "engine/core/base/provider_outcome.h"
#include "sdk/core/message.h"
#include "sdk/core/usage.h"

namespace tarvello::graph {

enum class RunStatus : std::int32_t { Completed = 0, Interrupted = 1, StepLimit = 2, SafePoint = 3 };

// The key of the run output under which the engine keeps its bookkeeping.
inline constexpr const char* kRunBookkeepingKey = "_tarvello";

// Completion record of one run.
//
// The output is the serialized final state ({"channels", "versions",
// "global_version"}) with the engine's bookkeeping under "_tarvello". A run
// keeps its final channel values apart, shared with the state and its
// checkpoints (committed values are never copied again): output() puts the
// whole value together, and the Python binding converts the parts directly.
struct RunResult {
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
    release_members(output_);
    release_members(interrupt_value);
  }

  // The whole output as one JSON value (a copy).
  json output() const {
    json out = output_;
    if (channels_ && out.is_object()) out["channels"] = channels_->to_json();
    return out;
  }
  // Replaces the whole output.
  void set_output(json output) {
    output_ = std::move(output);
    channels_.reset();
  }
  // The output as members (an object) with the channel values held apart:
  // members' "channels" stays null, channels fills it.
  void set_output(json members, ChannelValues channels) {
    output_ = std::move(members);
    channels_.emplace(std::move(channels));
  }
  // The output's members as held: with a null "channels" while
  // held_channels() holds the values.
  const json& output_members() const noexcept { return output_; }
  json& output_members() noexcept { return output_; }
  // The channel values held apart from the members, or null.
  const ChannelValues* held_channels() const noexcept { return channels_ ? &*channels_ : nullptr; }
  // The output's channel values, shared where they are held apart.
  ChannelValues output_channels() const {
    if (channels_) return *channels_;
    if (output_.is_object())
      if (auto it = output_.find("channels"); it != output_.end() && it->is_object()) return ChannelValues(*it);
    return ChannelValues(json::object());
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
    if (!output_.is_object()) return false;
    auto it = output_.find(kRunBookkeepingKey);
    if (it == output_.end() || !it->is_object()) return false;
    return json_bool_or_default(*it, key, false);
  }

  json output_;
  std::optional<ChannelValues> channels_;
};

}  // namespace tarvello::graph
