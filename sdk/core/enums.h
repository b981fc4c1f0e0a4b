#pragma once
// The SDK's enumerations. Every one is numbered from 0 in declaration order;
// the canonical codec writes members by name (enum_name / enum_from_name).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ovra {

enum class Role : std::int32_t { System, Developer, User, Assistant, Tool };
enum class ToolCallKind : std::int32_t { ClientExecuted, ServerExecuted, ApprovalRequest };
enum class InvalidReason : std::int32_t { Truncated, NotJson, DuplicateKey, DepthExceeded, Empty, Other };
enum class Evidence : std::int32_t { Reported, Derived };
enum class UsageStage : std::int32_t { Missing, Partial, Final };
enum class UsageQuality : std::int32_t { Consistent, Inconsistent };
enum class StopKind : std::int32_t {
  EndTurn,
  ToolUse,
  MaxTokens,
  StopSequence,
  ContentFilter,
  Refusal,
  PauseTurn,
  ContextLimit,
  MalformedCall,
  Unknown
};
enum class ErrorKind : std::int32_t {
  InvalidConfig,
  InvalidRequest,
  Unsupported,
  Transport,
  ProtocolCorrupt,
  Truncated,
  RemoteFailure,
  Cancelled,
  DeadlineExceeded,
  ResourceLimit,
  Misuse,
  ReplayIneligible,
  Authentication,
  Permission,
  NotFound,
  RateLimited,
  QuotaExhausted,
  LimitUnknown,
  Overloaded
};
enum class RetryClass : std::int32_t { Never, Transient, AfterReset, Unknown };
enum class RetrySafety : std::int32_t { NotSent, PossiblyAccepted, RejectedBeforeOutput, OutputObserved };
enum class ImageDetail : std::int32_t { Auto, Low, High, Original };
enum class PartKind : std::int32_t {
  Text,
  Refusal,
  ToolCall,
  Thinking,
  RedactedThinking,
  ServerToolResult,
  Reasoning,
  Opaque,
  Thought
};
enum class DeltaChannel : std::int32_t { Content, Signature };

template <class E>
struct EnumNames;

#define OVRA_ENUM_NAMES(E, ...)                                \
  template <>                                                  \
  struct EnumNames<E> {                                        \
    static constexpr std::string_view names[] = {__VA_ARGS__}; \
    static constexpr std::size_t size = std::size(names);      \
  };

OVRA_ENUM_NAMES(Role, "System", "Developer", "User", "Assistant", "Tool")
OVRA_ENUM_NAMES(ToolCallKind, "ClientExecuted", "ServerExecuted", "ApprovalRequest")
OVRA_ENUM_NAMES(InvalidReason, "Truncated", "NotJson", "DuplicateKey", "DepthExceeded", "Empty", "Other")
OVRA_ENUM_NAMES(Evidence, "Reported", "Derived")
OVRA_ENUM_NAMES(UsageStage, "Missing", "Partial", "Final")
OVRA_ENUM_NAMES(UsageQuality, "Consistent", "Inconsistent")
OVRA_ENUM_NAMES(StopKind, "EndTurn", "ToolUse", "MaxTokens", "StopSequence", "ContentFilter", "Refusal", "PauseTurn",
                "ContextLimit", "MalformedCall", "Unknown")
OVRA_ENUM_NAMES(ErrorKind, "InvalidConfig", "InvalidRequest", "Unsupported", "Transport", "ProtocolCorrupt",
                "Truncated", "RemoteFailure", "Cancelled", "DeadlineExceeded", "ResourceLimit", "Misuse",
                "ReplayIneligible", "Authentication", "Permission", "NotFound", "RateLimited", "QuotaExhausted",
                "LimitUnknown", "Overloaded")
OVRA_ENUM_NAMES(RetryClass, "Never", "Transient", "AfterReset", "Unknown")
OVRA_ENUM_NAMES(RetrySafety, "NotSent", "PossiblyAccepted", "RejectedBeforeOutput", "OutputObserved")
OVRA_ENUM_NAMES(ImageDetail, "Auto", "Low", "High", "Original")
OVRA_ENUM_NAMES(PartKind, "Text", "Refusal", "ToolCall", "Thinking", "RedactedThinking", "ServerToolResult",
                "Reasoning", "Opaque", "Thought")
OVRA_ENUM_NAMES(DeltaChannel, "Content", "Signature")

#undef OVRA_ENUM_NAMES

// The member's name; empty for a value outside the enumeration.
template <class E>
constexpr std::string_view enum_name(E value) {
  auto i = static_cast<std::int64_t>(value);
  return i >= 0 && static_cast<std::size_t>(i) < EnumNames<E>::size ? EnumNames<E>::names[i] : std::string_view();
}

template <class E>
constexpr std::optional<E> enum_from_name(std::string_view name) {
  for (std::size_t i = 0; i < EnumNames<E>::size; ++i)
    if (EnumNames<E>::names[i] == name) return static_cast<E>(i);
  return std::nullopt;
}

template <class E>
constexpr bool enum_valid(E value) {
  return !enum_name(value).empty();
}

}  // namespace ovra
