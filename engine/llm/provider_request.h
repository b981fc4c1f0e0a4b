#pragma once
// One call to a language-model provider as the engine describes it: the
// family request (model, messages, tools, controls) and the per-call settings
// a caller may change afterwards (mode, deadline, retry policy, cancellation
// token, event observer and observer limits).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/core/base/chat.h"
#include "sdk/core/message.h"
#include "sdk/core/options.h"
#include "sdk/core/request.h"
#include "sdk/core/stream.h"
#include "sdk/runtime/retry_policy.h"

namespace tarvello {
class CancelToken;
}  // namespace tarvello

namespace tarvello::llm {

class Provider;

enum class ProviderMode : std::uint8_t { Collect, Stream };

// Bounds on what a request's observer is fed; events past a bound are not
// delivered (the call itself goes on).
struct ProviderObserverLimits {
  std::optional<std::uint64_t> max_events;
  std::optional<std::uint64_t> max_bytes;
};

// Counts what an observer was fed against its limits. The call's terminal
// event (Commit or Fail) is delivered past them: without it an observer
// cannot tell a call that ended from one that goes on.
class ProviderObserverBudget {
 public:
  explicit ProviderObserverBudget(const ProviderObserverLimits& limits) : limits_(limits) {}

  bool admit(const ovra::StreamEvent& event) {
    if (std::holds_alternative<ovra::Commit>(event) || std::holds_alternative<ovra::Fail>(event)) return true;
    if (limits_.max_events && delivered_ >= *limits_.max_events) return false;
    if (const auto* d = std::get_if<ovra::PartDelta>(&event)) {
      if (limits_.max_bytes && bytes_ + d->bytes.size() > *limits_.max_bytes) return false;
      bytes_ += d->bytes.size();
    }
    ++delivered_;
    return true;
  }

 private:
  ProviderObserverLimits limits_;
  std::uint64_t delivered_ = 0;
  std::uint64_t bytes_ = 0;
};

// Everything optional that shapes one request. Which field a family uses is
// the family codec's business.
struct ProviderControls {
  std::optional<std::uint64_t> max_output_tokens;
  std::optional<std::uint64_t> max_tool_calls;
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::optional<std::string> reasoning_effort;
  std::optional<std::string> reasoning_summary;
  std::optional<std::uint64_t> thinking_budget;
  std::optional<bool> include_thoughts;
  std::optional<std::string> thinking_level;
  std::optional<bool> thinking_summaries;
  std::optional<std::string> service_tier;
  std::optional<std::string> required_tool;
  std::optional<ovra::OpenRouterRouting> provider;
  std::optional<ovra::ResponseFormat> response_format;
  std::optional<bool> store;
  std::optional<ovra::chat::ReasoningOptions> chat_reasoning;
  std::optional<bool> include_reasoning;
  std::optional<bool> usage_include;
  std::vector<std::string> models;
  std::optional<std::string> previous_response_id;
  std::vector<ovra::Message> previous_response_history;
  std::optional<bool> parallel_tool_calls;
  std::optional<ovra::responses::Verbosity> verbosity;
  std::optional<ovra::responses::Truncation> truncation;
  std::optional<std::vector<ovra::responses::Include>> responses_include;
  std::optional<ovra::messages::ThinkingMode> thinking_mode;
  std::optional<ovra::messages::OutputEffort> output_effort;
  std::optional<ovra::messages::CacheControl> cache_control;
  std::optional<ovra::messages::ToolChoice> messages_tool_choice;
  std::optional<ovra::gemini::HistoryMode> gemini_history_mode;
  std::optional<ovra::gemini::ThinkingLevel> gemini_thinking_level;
  std::vector<ovra::gemini::SafetySetting> safety_settings;
  std::optional<ovra::gemini::ToolChoice> gemini_tool_choice;
  std::string account_scope;
  std::string system;
};

// Receives each stream event during the call; its views are valid only then.
using ProviderObserver = std::function<void(const ovra::StreamEvent&)>;

struct ProviderRequest {
  // The family request. Kept as values; the provider encodes them for its
  // wire when it prepares the request.
  std::string family;
  std::string model;
  std::vector<ovra::Message> messages;
  std::vector<ChatTool> tools;
  ProviderControls controls;

  ProviderMode mode = ProviderMode::Collect;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::optional<ovra::runtime::RetryPolicy> retry;
  std::shared_ptr<CancelToken> cancel_token;
  ProviderObserver on_event;
  ProviderObserverLimits observer_limits;
};

// Throws std::invalid_argument for an empty model or a message the family
// request cannot carry.
ProviderRequest make_provider_request(const Provider& provider, std::string model, std::vector<ovra::Message> messages,
                                      std::vector<ChatTool> tools, ProviderControls controls, ProviderMode mode);

std::vector<ovra::Message> provider_request_messages(const ProviderRequest& request);
void set_provider_request_messages(ProviderRequest& request, std::vector<ovra::Message> messages);

}  // namespace tarvello::llm
