#pragma once
// The twelve kinds of content a typed message is made of, and their union.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sdk/core/enums.h"
#include "sdk/json/document.h"

namespace ovra {

struct Text {
  std::string value;
};

struct Refusal {
  std::string text;
  std::string raw_code;
};

struct ToolCall {
  std::string id;
  std::string name;
  ToolCallKind kind = ToolCallKind::ClientExecuted;
  json::DocumentPtr input;  // arguments; empty when the provider sent none
  std::string wire_type;
  json::DocumentPtr wire_metadata;
};

// A call whose arguments could not be admitted, kept with the raw text.
struct InvalidToolCall {
  std::string id;
  std::string name;
  ToolCallKind kind = ToolCallKind::ClientExecuted;
  std::string raw_fragment;
  InvalidReason reason = InvalidReason::Other;
  std::string wire_type;
  json::DocumentPtr wire_metadata;
};

struct Thinking {
  std::string text;
  std::optional<std::string> signature;
};

struct RedactedThinking {
  std::string data;
};

struct ServerToolResult {
  std::string tool_use_id;
  std::string wire_type;
  json::DocumentPtr content;
};

// What the host that ran a tool reports about the run.
struct ToolResultHostMetadata {
  std::string name;
  std::string status;
  bool retryable = false;
  bool effect_uncertain = false;
};

struct ToolResult {
  std::string tool_use_id;
  std::string content;
  bool is_error = false;
  std::optional<ToolResultHostMetadata> host;
};

struct Reasoning {
  std::string id;
  std::vector<std::string> summary;
  std::optional<std::string> encrypted_content;
  std::optional<std::string> status;
  std::vector<std::string> content;
};

struct Opaque {
  std::string wire_type;
  json::DocumentPtr wire_metadata;
};

// An inline image: `data` is Base64 text, shared between copies.
struct Image {
  std::string mime;
  std::shared_ptr<const std::string> data;
  ImageDetail detail = ImageDetail::Auto;
};

struct Thought {
  std::vector<std::string> summary;
  std::optional<std::string> signature;
};

using MessagePart = std::variant<Text, Refusal, ToolCall, InvalidToolCall, Thinking, RedactedThinking, ServerToolResult,
                                 ToolResult, Reasoning, Opaque, Image, Thought>;

}  // namespace ovra
