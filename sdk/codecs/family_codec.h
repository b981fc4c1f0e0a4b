#pragma once
// The wire formats of the five provider families: how a request is encoded
// (path and JSON body), and how a collected body, a server-sent-event stream
// or an error reply is decoded. Families: "openai.chat", "anthropic.messages",
// "openai.responses", "google.generate", "google.interactions".
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/codecs/completion_builder.h"
#include "sdk/core/message.h"
#include "sdk/core/options.h"
#include "sdk/core/request.h"
#include "sdk/core/result.h"
#include "sdk/json/document.h"

namespace ovra::codecs {

struct ToolSpec {
  std::string name;
  std::string description;
  json::Tree parameters;  // a JSON schema object
};

struct FamilyRequest {
  std::string model;
  std::vector<Message> messages;
  std::vector<ToolSpec> tools;
  std::string system;
  std::optional<std::uint64_t> max_output_tokens;
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::optional<std::string> reasoning_effort;
  std::optional<std::string> service_tier;
  std::optional<std::string> required_tool;
  std::optional<std::string> previous_response_id;
  std::optional<bool> store;
  std::optional<bool> parallel_tool_calls;
  std::optional<ResponseFormat> response_format;
  std::optional<OpenRouterRouting> routing;
  bool stream = false;

  // Options of one family or a few. An option set for a family that has no
  // such thing is refused, never dropped.
  std::optional<std::uint64_t> max_tool_calls;
  std::optional<std::string> reasoning_summary;
  std::optional<std::uint64_t> thinking_budget;
  std::optional<bool> include_thoughts;
  std::optional<std::string> thinking_level;  // one of the family's levels, lower case
  std::optional<bool> thinking_summaries;
  std::optional<chat::ReasoningOptions> chat_reasoning;
  std::optional<bool> include_reasoning;
  std::optional<bool> usage_include;
  std::vector<std::string> models;
  std::optional<responses::Verbosity> verbosity;
  std::optional<responses::Truncation> truncation;
  std::optional<std::vector<responses::Include>> responses_include;
  std::optional<messages::ThinkingMode> thinking_mode;
  std::optional<messages::OutputEffort> output_effort;
  std::optional<messages::CacheControl> cache_control;
  std::optional<messages::ToolChoice> messages_tool_choice;
  std::optional<gemini::HistoryMode> history_mode;
  std::optional<gemini::ThinkingLevel> gemini_thinking_level;
  std::vector<gemini::SafetySetting> safety_settings;
  std::optional<gemini::ToolChoice> gemini_tool_choice;
};

struct EncodedRequest {
  std::string path;  // appended to the descriptor's base URL; may carry a query
  std::string body;  // compact JSON
};

// Throws EncodeError (std::invalid_argument) for what the family cannot carry.
EncodedRequest encode_request(std::string_view family, const FamilyRequest& request);

// What the transport knows of a server-sent event's data besides its bytes,
// which lets a parser skip work.
struct EventHints {
  std::size_t padding = 0;      // bytes after the data that may be read (never written)
  bool backslash_free = false;  // the data surely holds no backslash (so no JSON escape)
};

// Reads one family's answer into a builder.
class WireDecoder {
 public:
  virtual ~WireDecoder() = default;
  // A whole collected body, already parsed.
  virtual void collect(const json::DocumentPtr& body) = 0;
  // One server-sent event; its data is parsed here.
  virtual void event(std::string_view type, std::string_view data, EventHints hints) = 0;
  void event(std::string_view type, std::string_view data) { event(type, data, EventHints{}); }
  // The family's closing event was seen (for a collect: the body was whole).
  virtual bool finished() const = 0;
  // An error the vendor reported inside an otherwise successful reply.
  virtual const std::optional<Error>& vendor_error() const = 0;
  // Nothing more is owed once this holds: a stream may be ended here, even
  // when the server keeps the body open. Most families owe nothing after
  // their closing event; one whose answer may be followed by its usage waits
  // for it.
  virtual bool settled() const { return finished() || vendor_error().has_value(); }
  // The stream ended here (its body closed, or it stopped moving): an answer
  // whose end the decoder already saw, waiting only for what may follow it,
  // is closed with what came.
  virtual void end_of_stream() {}
};

std::unique_ptr<WireDecoder> make_decoder(std::string_view family, CompletionBuilder& builder,
                                          const std::map<std::string, StopKind>& stop_reasons,
                                          std::uint64_t max_json_bytes, std::uint64_t max_json_depth);

// The vendor's error message and code from an error body (empty when the
// body is not the family's error form).
struct VendorError {
  std::string message;
  std::string code;
  // How long the vendor asks the caller to wait before sending again, when
  // the body says so (Google's RetryInfo detail).
  std::optional<std::int64_t> retry_delay_ms;
};
VendorError parse_error_body(std::string_view family, std::string_view body);

// The error for a vendor body or event that is not acceptable JSON. It names
// the reason and the offset, never the bytes: the parser's own text quotes
// what it last read, which may hold anything the vendor sent (an echoed key,
// invalid UTF-8).
WireError malformed_json(const json::ParseError& error);

}  // namespace ovra::codecs
