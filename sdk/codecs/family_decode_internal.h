#pragma once
// What the five families' response decoders share: the readers of optional
// members, the usage and stop rules, and the decoder base that turns parsed
// answers into a CompletionBuilder's calls. Each family's decoder sits in a
// file of its own (family_decode_<family>.cpp).
#include <cstdint>
#include <map>
#include <memory>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "sdk/codecs/family_codec.h"
#include "sdk/core/text.h"
#include "sdk/json/reader.h"

namespace ovra::codecs::detail {

using Tree = json::Tree;

// A member that is there and not null.
inline const Tree* get(const Tree& t, const char* key) {
  if (!t.is_object()) return nullptr;
  auto it = t.find(key);
  return it == t.end() || it->is_null() ? nullptr : &*it;
}

// One typing rule for every family and mode: where the format names a
// member's type, a value of another type breaks the format. The reply is
// corrupt, never read as if the member had said nothing (a text piece that
// is a number, a tool name that is an object, a stop reason that is 3).
// Absent and null are the same: nothing said.
[[noreturn]] inline void wrong_type(const char* key, const char* what) {
  throw WireError(ErrorKind::ProtocolCorrupt, std::string("the provider's \"") + key + "\" is not " + what);
}

// A member that holds text: empty when absent or null.
inline std::string_view sv(const Tree& t, const char* key) {
  const Tree* v = get(t, key);
  if (!v) return {};
  if (!v->is_string()) wrong_type(key, "a string");
  return v->get_ref<const std::string&>();
}

inline std::string str(const Tree& t, const char* key) { return std::string(sv(t, key)); }

// A member of the vendor's error object: whatever text it gives, and none
// when it gives something else, since nothing may hide the error itself.
inline std::string loose_str(const Tree& t, const char* key) {
  const Tree* v = get(t, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// A member that holds a list: nullptr when absent or null.
inline const Tree* array_member(const Tree& t, const char* key) {
  const Tree* v = get(t, key);
  if (v && !v->is_array()) wrong_type(key, "a list");
  return v;
}

// A member that holds true or false: false when absent or null.
inline bool flag(const Tree& t, const char* key) {
  const Tree* v = get(t, key);
  if (v && !v->is_boolean()) wrong_type(key, "true or false");
  return v && v->get<bool>();
}

// A token count: absent or null gives none, and so does a negative one.
// Anything but an integer there (text, a fraction, a number beyond 64 bits)
// breaks the format: budgets are kept from these counts, so the reply is
// corrupt, never read as if it had not said.
inline std::optional<Count> count(const Tree& t, const char* key) {
  const Tree* v = get(t, key);
  if (!v) return std::nullopt;
  if (!v->is_number_integer()) wrong_type(key, "a 64-bit integer");
  if (v->is_number_integer() && !v->is_number_unsigned() && v->get<std::int64_t>() < 0) return std::nullopt;
  return Count{v->get<std::uint64_t>(), Evidence::Reported};
}

inline std::optional<Count> nested(const Tree& t, const char* outer, const char* key) {
  const Tree* o = get(t, outer);
  return o ? count(*o, key) : std::nullopt;
}

// An event's position member (absent: 0). Anything but an integer there
// breaks the format: the reply is corrupt, not the caller's code.
inline std::int64_t index_of(const Tree& t, const char* key = "index") {
  const Tree* v = get(t, key);
  if (!v) return 0;
  if (!v->is_number_integer() || (v->is_number_unsigned() && v->get<std::uint64_t>() > INT64_MAX))
    wrong_type(key, "an integer");
  return v->get<std::int64_t>();
}

// The text of a member (tool arguments, a fragment): the one rule above.
inline std::string_view text_member(const Tree& t, const char* key) { return sv(t, key); }

// A member that holds a JSON object (a tool call's arguments): absent or null
// gives nullptr; any other value is a corrupt reply.
inline const Tree* object_member(const Tree& t, const char* key) {
  const Tree* v = get(t, key);
  if (v && !v->is_object()) wrong_type(key, "an object");
  return v;
}

// Fills the derived total and the stage.
Usage finish_usage(Usage u, bool final);

// One mapping per vendor from the codes its error objects carry to a failure
// kind, whichever reply or event carries the object. A number is an HTTP
// status (and, for Google, below 100, an RPC status code).
enum class Vendor { OpenAI, Anthropic, Google };
struct VendorCode {
  std::string text;  // the code as the vendor wrote it (a number as digits)
  ErrorKind kind = ErrorKind::RemoteFailure;
};
VendorCode vendor_code(Vendor vendor, const Tree& error);
ErrorKind kind_of_http_status(std::int64_t status);

class Decoder : public WireDecoder {
 public:
  Decoder(Vendor vendor, CompletionBuilder& b, const std::map<std::string, StopKind>& stops, std::uint64_t max_bytes,
          std::uint64_t max_depth)
      : vendor_(vendor),
        b_(b),
        stops_(stops),
        limits_{max_bytes, max_depth, /*wide_numbers=*/true},
        reader_(limits_),
        scanner_(limits_) {}

  bool finished() const override { return finished_; }
  const std::optional<Error>& vendor_error() const override { return error_; }

 protected:
  json::DocumentPtr parse(std::string_view data) {
    auto parsed = json::parse(data, limits_);
    if (auto* e = std::get_if<json::ParseError>(&parsed)) throw malformed_json(*e);
    return json::share(std::move(std::get<json::Document>(parsed)));
  }

  StopReason stop_of(const std::string& raw) const {
    StopReason s;
    s.raw = raw;
    auto it = stops_.find(raw);
    s.kind = it != stops_.end() ? it->second : StopKind::Unknown;
    if (s.kind == StopKind::EndTurn && b_.has_tool_call()) s.kind = StopKind::ToolUse;
    if ((s.kind == StopKind::Unknown || s.kind == StopKind::EndTurn) && b_.has_refusal()) s.kind = StopKind::Refusal;
    return s;
  }

  void vendor_failure(std::string message, std::string code, ErrorKind kind = ErrorKind::RemoteFailure) {
    Error e;
    e.kind = kind;
    // Not cut here: the runtime takes any echoed secret out of the whole
    // text first and cuts it afterwards, so no part of a secret survives
    // a cut.
    e.safe_message = to_valid_utf8(message);
    e.vendor_code = std::move(code);
    e.retry_class =
        kind == ErrorKind::Overloaded || kind == ErrorKind::RateLimited ? RetryClass::Transient : RetryClass::Never;
    e.retry_safety = b_.output_observed() ? RetrySafety::OutputObserved : RetrySafety::PossiblyAccepted;
    error_ = std::move(e);
  }

  // The vendor's own error object, read by the family's one table of codes.
  void reported_failure(const Tree& error, std::string fallback_message) {
    VendorCode code = vendor_code(vendor_, error);
    std::string message = error.is_object() ? loose_str(error, "message") : std::string();
    vendor_failure(message.empty() ? std::move(fallback_message) : std::move(message), std::move(code.text), code.kind);
  }

  // The usage of an answer that did not finish, kept with the rest of what
  // came of it (the failure's partial completion): `final` when it is the
  // vendor's last word on the call, not a count a cut stream left behind.
  void keep_usage(const std::optional<Usage>& usage, bool final) {
    if (usage) b_.usage(finish_usage(*usage, final));
  }

  // Ends a successful answer: seal, usage, stop, envelope.
  void close(std::optional<Usage> usage, const std::string& raw_stop, json::DocumentPtr envelope) {
    close(std::move(usage), stop_of(raw_stop), std::move(envelope));
  }
  void close(std::optional<Usage> usage, StopReason stop, json::DocumentPtr envelope) {
    b_.message_seal();
    if (usage) b_.usage(finish_usage(std::move(*usage), true));
    b_.stop(std::move(stop));
    if (envelope) b_.envelope(std::move(envelope));
    finished_ = true;
  }

  // A collected body is an answer only when it is an object holding one of
  // the family's answer members; an `error` member (routing services send
  // the vendor's error object with status 200) is the failure it describes.
  // True when the body was taken as an error; throws for no answer at all.
  bool collected_error(const Tree& t, std::initializer_list<const char*> answer_members) {
    if (!t.is_object()) throw WireError(ErrorKind::ProtocolCorrupt, "the provider's reply is not a JSON object");
    if (const Tree* e = get(t, "error")) {
      reported_failure(*e, "the provider reported an error");
      return true;
    }
    for (const char* member : answer_members)
      if (get(t, member)) return false;
    throw WireError(ErrorKind::ProtocolCorrupt, "the provider's reply holds no answer");
  }

  void tool_part(const std::string& id, const std::string& name, const std::string& arguments,
                 const std::string& wire_type, ToolCallKind tool_kind = ToolCallKind::ClientExecuted) {
    PartHeader h;
    h.wire_id = id;
    h.name = name;
    h.wire_type = wire_type;
    h.tool_kind = tool_kind;
    auto part = b_.part_begin(PartKind::ToolCall, std::move(h));
    if (!arguments.empty()) b_.delta(part, arguments);
    b_.seal(part);
  }

  void text_part(PartKind kind, const std::string& text, const std::string& wire_type) {
    PartHeader h;
    h.wire_type = wire_type;
    auto part = b_.part_begin(kind, std::move(h));
    if (!text.empty()) b_.delta(part, text);
    b_.seal(part);
  }

  // The answer's own items, for replaying it verbatim to this family.
  void native(NativeContext::Family family, const Tree& owner, const char* items_key) {
    const Tree* items = get(owner, items_key);
    if (!items || !items->is_array()) return;
    b_.native_replay(family, str(owner, "model"), json::share(json::Document::copy_of(json::Value(*items))));
  }

  Vendor vendor_;
  CompletionBuilder& b_;
  const std::map<std::string, StopKind>& stops_;
  json::Limits limits_;
  json::Reader reader_;    // reads small stream events in place
  json::Scanner scanner_;  // reads large ones without copying their strings
  bool finished_ = false;
  std::optional<Error> error_;
};

// The decoder of each family, in the family's own file.
std::unique_ptr<WireDecoder> make_openai_chat_decoder(CompletionBuilder& builder,
                                                      const std::map<std::string, StopKind>& stops,
                                                      std::uint64_t max_json_bytes, std::uint64_t max_json_depth);
std::unique_ptr<WireDecoder> make_anthropic_messages_decoder(CompletionBuilder& builder,
                                                             const std::map<std::string, StopKind>& stops,
                                                             std::uint64_t max_json_bytes,
                                                             std::uint64_t max_json_depth);
std::unique_ptr<WireDecoder> make_openai_responses_decoder(CompletionBuilder& builder,
                                                           const std::map<std::string, StopKind>& stops,
                                                           std::uint64_t max_json_bytes, std::uint64_t max_json_depth);
std::unique_ptr<WireDecoder> make_google_generate_decoder(CompletionBuilder& builder,
                                                          const std::map<std::string, StopKind>& stops,
                                                          std::uint64_t max_json_bytes, std::uint64_t max_json_depth);
std::unique_ptr<WireDecoder> make_google_interactions_decoder(CompletionBuilder& builder,
                                                              const std::map<std::string, StopKind>& stops,
                                                              std::uint64_t max_json_bytes,
                                                              std::uint64_t max_json_depth);

}  // namespace ovra::codecs::detail
