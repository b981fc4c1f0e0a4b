#pragma once
// How a provider call ended: a completion, or a classified error with whatever
// partial completion arrived before it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sdk/core/enums.h"
#include "sdk/core/message.h"
#include "sdk/core/usage.h"
#include "sdk/json/document.h"

namespace ovra {

struct Error {
  ErrorKind kind = ErrorKind::RemoteFailure;
  std::string safe_message;  // never carries secrets or request bodies
  RetryClass retry_class = RetryClass::Unknown;
  RetrySafety retry_safety = RetrySafety::NotSent;
  std::int32_t http_status = 0;
  std::string vendor_code;
  std::optional<std::int64_t> retry_after_ms;
  AttemptEvidence attempt;
};

struct StopReason {
  StopKind kind = StopKind::Unknown;
  std::string raw;
  std::optional<std::string> sequence;
  json::DocumentPtr details;
};

// One wire event kept as the provider sent it.
struct RawWire {
  std::string type;
  json::DocumentPtr payload;
};

struct Completion {
  std::vector<Message> messages;
  StopReason stop;
  Usage usage;
  json::DocumentPtr wire_envelope;
  AttemptEvidence attempt;
  std::vector<RawWire> raw_events;
};

struct PartialCompletion {
  std::vector<Message> messages;
  Usage usage;
  std::optional<StopReason> stop;
  json::DocumentPtr wire_envelope;
  std::vector<RawWire> raw_events;
};

struct Failure {
  Error error;
  PartialCompletion partial;
};

}  // namespace ovra
