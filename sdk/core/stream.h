#pragma once
// The events a provider call reports while it runs. Two kinds borrow their text
// from the SDK's buffers (part deltas and part seals): their views are valid
// only during the observer call that receives them.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "sdk/core/enums.h"
#include "sdk/core/native.h"
#include "sdk/core/result.h"
#include "sdk/core/usage.h"
#include "sdk/json/document.h"

namespace ovra {

// Identifies a message or a part within one call.
struct LocalId {
  std::uint32_t value = 0;
};

struct PartHeader {
  std::string wire_id;
  std::string name;
  ToolCallKind tool_kind = ToolCallKind::ClientExecuted;
  std::string wire_type;
  json::DocumentPtr wire_metadata;
};

struct Begin {
  std::string generation;
};

struct MessageBegin {
  LocalId message;
  std::optional<std::string> vendor_id;
  Role role = Role::Assistant;
  std::shared_ptr<const NativeContext> native_context;
};

struct PartBegin {
  LocalId message;
  LocalId part;
  PartKind kind = PartKind::Text;
  PartHeader header;
  std::uint64_t order = 0;
};

struct PartDelta {
  LocalId part;
  std::uint32_t sequence = 0;  // position of this delta within its part
  PartKind kind = PartKind::Text;
  std::string_view bytes;  // borrowed
  DeltaChannel channel = DeltaChannel::Content;
};

struct PartSeal {
  LocalId part;
  std::optional<std::string_view> snapshot;  // borrowed
  json::DocumentPtr wire_metadata;
};

struct MessageSeal {
  LocalId message;
  json::DocumentPtr wire_output;
};

struct UsageUpdate {
  Usage snapshot;
};

struct Stop {
  StopReason reason;
};

struct Commit {
  std::string evidence;
};

struct Fail {
  Error error;
};

struct ResponseEnvelope {
  json::DocumentPtr payload;
};

using StreamEvent = std::variant<Begin, MessageBegin, PartBegin, PartDelta, PartSeal, MessageSeal, UsageUpdate, Stop,
                                 Commit, Fail, RawWire, ResponseEnvelope>;

}  // namespace ovra
