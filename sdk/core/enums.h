#pragma once
// The SDK's enumerations and the name-table mechanism every enumeration of
// the SDK and the engine declares its member names with. Every one is
// numbered from 0 in declaration order; the canonical codec writes members by
// name (enum_name / enum_from_name).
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

// The one name table of an enumeration, for the SDK's and the engine's alike:
// `type`, the enumeration's own name (without its namespaces), and `names`,
// its members' names in the order of their values (numbered from 0).
// Declared with OVRA_ENUM_NAMES at global scope, next to the enumeration.
template <class E>
struct EnumNames;

namespace detail {
// The part of a qualified name after its last "::"; it still ends where the
// whole literal ends, so it can be handed on as a C string.
constexpr const char* unqualified(const char* name) {
  const char* last = name;
  for (const char* p = name; *p != '\0'; ++p)
    if (p[0] == ':' && p[1] == ':') last = p + 2;
  return last;
}
}  // namespace detail

}  // namespace ovra

#define OVRA_ENUM_NAMES(E, ...)                                                         \
  template <>                                                                           \
  struct ovra::EnumNames<E> {                                                           \
    static constexpr const char* type = ::ovra::detail::unqualified(#E);                \
    static constexpr std::array names = std::to_array<std::string_view>({__VA_ARGS__}); \
    static constexpr std::size_t size = names.size();                                   \
  };

OVRA_ENUM_NAMES(ovra::Role, "System", "Developer", "User", "Assistant", "Tool")
OVRA_ENUM_NAMES(ovra::ToolCallKind, "ClientExecuted", "ServerExecuted", "ApprovalRequest")
OVRA_ENUM_NAMES(ovra::InvalidReason, "Truncated", "NotJson", "DuplicateKey", "DepthExceeded", "Empty", "Other")
OVRA_ENUM_NAMES(ovra::Evidence, "Reported", "Derived")
OVRA_ENUM_NAMES(ovra::UsageStage, "Missing", "Partial", "Final")
OVRA_ENUM_NAMES(ovra::UsageQuality, "Consistent", "Inconsistent")
OVRA_ENUM_NAMES(ovra::StopKind, "EndTurn", "ToolUse", "MaxTokens", "StopSequence", "ContentFilter", "Refusal",
                "PauseTurn", "ContextLimit", "MalformedCall", "Unknown")
OVRA_ENUM_NAMES(ovra::ErrorKind, "InvalidConfig", "InvalidRequest", "Unsupported", "Transport", "ProtocolCorrupt",
                "Truncated", "RemoteFailure", "Cancelled", "DeadlineExceeded", "ResourceLimit", "Misuse",
                "ReplayIneligible", "Authentication", "Permission", "NotFound", "RateLimited", "QuotaExhausted",
                "LimitUnknown", "Overloaded")
OVRA_ENUM_NAMES(ovra::RetryClass, "Never", "Transient", "AfterReset", "Unknown")
OVRA_ENUM_NAMES(ovra::RetrySafety, "NotSent", "PossiblyAccepted", "RejectedBeforeOutput", "OutputObserved")
OVRA_ENUM_NAMES(ovra::ImageDetail, "Auto", "Low", "High", "Original")
OVRA_ENUM_NAMES(ovra::PartKind, "Text", "Refusal", "ToolCall", "Thinking", "RedactedThinking", "ServerToolResult",
                "Reasoning", "Opaque", "Thought")
OVRA_ENUM_NAMES(ovra::DeltaChannel, "Content", "Signature")

namespace ovra {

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
