#pragma once
// The tool gate: consulted for every tool call of a batch before any tool of
// the batch runs. It lets the call run (optionally with rewritten arguments),
// refuses it with a reason the model reads, or pauses the run for a human.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "engine/core/base/chat.h"
#include "engine/core/base/json.h"

namespace tarvello {

// What the gate is told about the run it is gating.
struct ToolGateContext {
  std::optional<json> resume_value;  // the human's answer when the run was resumed
  std::string thread_id;
  std::int32_t step = 0;
  std::shared_ptr<void> run_scope;  // engine-side; copied along, never read by gates
};

struct ToolDecision {
  enum class Kind : std::int32_t { Allow = 0, Deny = 1, Interrupt = 2 };

  Kind kind = Kind::Allow;
  std::optional<json> args;     // Allow: replaces the model's arguments
  std::string reason;           // Deny: the tool's result; Interrupt: why
  std::optional<json> payload;  // Interrupt: what the human is shown

  static ToolDecision allow(std::optional<json> args = std::nullopt) {
    ToolDecision d;
    d.args = std::move(args);
    return d;
  }
  static ToolDecision deny(std::string reason) {
    ToolDecision d;
    d.kind = Kind::Deny;
    d.reason = std::move(reason);
    return d;
  }
  static ToolDecision interrupt(std::string reason, std::optional<json> payload = std::nullopt) {
    ToolDecision d;
    d.kind = Kind::Interrupt;
    d.reason = std::move(reason);
    d.payload = std::move(payload);
    return d;
  }
};

using ToolGate = std::function<asio::awaitable<ToolDecision>(ToolCall call, ToolGateContext gctx)>;

// Where a gate's interrupt is recorded (NodeInterrupt::origin): a resume of it
// answers the gate, not the conversation.
inline constexpr const char* kToolGateOrigin = "tool_gate";

}  // namespace tarvello
