#pragma once
// The one canonical JSON form of the SDK's values (messages, usage, errors,
// completions, failures, outcomes). Archives, checkpoints, receipts and stores
// all write and read values through these functions, so a value written by one
// reads back the same in every other. The format is in docs/provider-values.md.
//
// Writing refuses strings that are not UTF-8 (EncodeError) rather than
// changing them; reading is strict: unknown members, wrong types and unknown
// enumeration names are refused (DecodeError), and every embedded JSON
// document is re-admitted under the SDK's JSON limits.
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/core/message.h"
#include "sdk/core/outcome.h"
#include "sdk/core/result.h"
#include "sdk/core/usage.h"
#include "sdk/json/document.h"

namespace ovra::codecs {

using Tree = json::Tree;

struct EncodeError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

struct DecodeError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

Tree message_to_json(const Message& message);
Message message_from_json(const Tree& tree);
Tree messages_to_json(const std::vector<Message>& messages);
std::vector<Message> messages_from_json(const Tree& tree);

Tree usage_to_json(const Usage& usage);
Usage usage_from_json(const Tree& tree);
Tree attempt_to_json(const AttemptEvidence& attempt);
AttemptEvidence attempt_from_json(const Tree& tree);

Tree error_to_json(const Error& error);
Error error_from_json(const Tree& tree);
Tree completion_to_json(const Completion& completion);
Completion completion_from_json(const Tree& tree);
Tree failure_to_json(const Failure& failure);
Failure failure_from_json(const Tree& tree);

// {"completion": {...}} or {"failure": {...}}
Tree outcome_to_json(const Outcome& outcome);
Outcome outcome_from_json(const Tree& tree);

// Text forms: compact UTF-8 JSON, and strict parsing under the SDK's limits.
std::string to_text(const Tree& tree);
Tree from_text(std::string_view text);

}  // namespace ovra::codecs
