#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/graph/channel_values.h"
#include "engine/core/graph/graph_state.h"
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
// keeps its output as what it ended with: its final state, taken over whole
// (the channel values stay shared with its checkpoints; nothing is copied),
// and the bookkeeping as fields. output() puts the whole value together when
// asked, and the Python binding converts the parts directly; a caller that
// never reads the output never pays for it.
struct RunResult {
  bool interrupted = false;
  std::string interrupt_node;
  json interrupt_value;
  std::string checkpoint_id;
  std::vector<std::string> execution_trace;
  ovra::Usage usage;  // actual cumulative provider reports, not reservations
  std::vector<ovra::Message> native_messages;
  std::vector<ProviderOutcome> provider_outcomes;

  // What the engine notes under "_tarvello" when a run ends (a pause notes
  // nothing).
  struct Bookkeeping {
    bool max_steps_exhausted = false;
    bool safe_point = false;
    std::int64_t step = 0;
    std::string run_id;
  };

  // Each member made as it is declared: a defaulted constructor would have
  // the whole (large) record zeroed first wherever one is made empty.
  RunResult() {}  // NOLINT(modernize-use-equals-default)
  RunResult(const RunResult&) = default;
  RunResult(RunResult&&) = default;
  RunResult& operator=(const RunResult&) = default;
  RunResult& operator=(RunResult&&) = default;
  ~RunResult() {
    release_members(output_);
    release_members(interrupt_value);
  }

  // The whole output as one JSON value (a copy).
  json output() const {
    json out = output_members();
    if (final_ && out.is_object()) out["channels"] = final_->values_json();
    return out;
  }
  // Replaces the whole output.
  void set_output(json output) {
    output_ = std::move(output);
    final_.reset();
    bookkeeping_.reset();
  }
  // The output as the run's final state, which the result takes over.
  void set_output(GraphState&& final_state) {
    if (!output_.is_null()) {  // a fresh result's is (as most are)
      release_members(output_);
      output_ = json();
    }
    final_.emplace(std::move(final_state));
  }
  // Notes how the run ended, under "_tarvello" (after the output's parts).
  void set_bookkeeping(Bookkeeping bookkeeping) { bookkeeping_.emplace(std::move(bookkeeping)); }

  // The output's members (an object), with a null "channels" while the
  // channel values are held apart (channels_apart()); made on each call from
  // a run's parts.
  json output_members() const {
    if (!final_) return output_;
    json out = json::object();
    auto& members = object_members(out);
    members.reserve(bookkeeping_ ? 4 : 3);
    members.emplace_back("channels", nullptr);
    members.emplace_back("versions", final_->versions_json());
    members.emplace_back("global_version", final_->global_version());
    if (bookkeeping_) {
      json noted = json::object();
      auto& fields = object_members(noted);
      fields.reserve(4);
      fields.emplace_back("max_steps_exhausted", bookkeeping_->max_steps_exhausted);
      fields.emplace_back("safe_point", bookkeeping_->safe_point);
      fields.emplace_back("step", bookkeeping_->step);
      fields.emplace_back("run_id", bookkeeping_->run_id);
      members.emplace_back(kRunBookkeepingKey, std::move(noted));
    }
    return out;
  }
  // Whether the channel values are held apart from the members (a run's
  // result): output_channels() gives them, shared.
  bool channels_apart() const noexcept { return final_.has_value(); }
  // The output's channel values, shared where they are held apart.
  ChannelValues output_channels() const {
    if (final_) return final_->snapshot();
    if (output_.is_object())
      if (auto it = output_.find("channels"); it != output_.end() && it->is_object()) return ChannelValues(*it);
    return ChannelValues(json::object());
  }

  // The step limit stopped execution while runnable work remained.
  bool max_steps_exhausted() const noexcept {
    return bookkeeping_ ? bookkeeping_->max_steps_exhausted : bookkeeping_flag("max_steps_exhausted");
  }
  bool safe_point_reached() const noexcept {
    return bookkeeping_ ? bookkeeping_->safe_point : bookkeeping_flag("safe_point");
  }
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
    if (final_ || !output_.is_object()) return false;
    auto it = output_.find(kRunBookkeepingKey);
    if (it == output_.end() || !it->is_object()) return false;
    return json_bool_or_default(*it, key, false);
  }

  json output_;                      // the whole output, unless the run's final state makes it
  std::optional<GraphState> final_;  // the run's final state, read only
  std::optional<Bookkeeping> bookkeeping_;
};

}  // namespace tarvello::graph
