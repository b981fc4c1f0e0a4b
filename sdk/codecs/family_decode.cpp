// Response decoding of the five families: the shared rules, and the choice
// of a family's decoder (each in its family_decode_<family>.cpp).
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "sdk/codecs/family_decode_internal.h"

namespace ovra::codecs {
namespace detail {

// Settles token counts, sorts provider errors into the shared error kinds and picks the decoder
// for a family name. Both an HTTP status and a vendor's own code end up as an ErrorKind, the
// latter through one table per vendor and, for numbers, through the status mapping. An error body
// takes a separate path: it is parsed here, run through the same code lookup for its text, and for
// the google families also searched for a retry delay. Nothing here keeps state between calls; the
// decoder that is made works on the caller's builder.
Usage finish_usage(Usage u, bool final) {
  // Only gaps are filled, so a count the provider gave is kept. With input 100, output 20 and
  // cache_read 30, the total becomes 120 and the uncached input 70, both marked Derived.
  if (!u.total && u.input_total && u.output_total)
    u.total = Count{u.input_total->value + u.output_total->value, Evidence::Derived};
  // The counts are unsigned in use, so a cache count above the input must not be subtracted; the
  // uncached input then stays unset.
  if (!u.input_uncached && u.input_total && u.cache_read && u.cache_read->value <= u.input_total->value)
    u.input_uncached = Count{u.input_total->value - u.cache_read->value, Evidence::Derived};
  // Only a Reported total is checked, since a sum made above agrees by construction. With input
  // 100 and output 20, a reported 110 is Inconsistent, while 130 passes because a total may
  // include more than these two.
  if (u.total && u.input_total && u.output_total && u.total->evidence == Evidence::Reported &&
      u.total->value < u.input_total->value + u.output_total->value) {
    u.quality = UsageQuality::Inconsistent;
    u.conflicts.push_back({"total", "reported total is below input plus output"});
  }
  u.stage = final ? UsageStage::Final : UsageStage::Partial;
  return u;
}

// Statuses not listed split at 500: 502 becomes RemoteFailure, 409 becomes InvalidRequest. Since
// anything lower also lands on InvalidRequest, call this for failures only. Note that 408 counts
// as Transport, but 504 as DeadlineExceeded.
ErrorKind kind_of_http_status(std::int64_t status) {
  switch (status) {
    case 400:
    case 422: return ErrorKind::InvalidRequest;
    case 401: return ErrorKind::Authentication;
    case 402: return ErrorKind::QuotaExhausted;
    case 403: return ErrorKind::Permission;
    case 404: return ErrorKind::NotFound;
    case 408: return ErrorKind::Transport;
    case 413: return ErrorKind::ResourceLimit;
    case 429: return ErrorKind::RateLimited;
    case 503:
    case 529: return ErrorKind::Overloaded;
    case 504: return ErrorKind::DeadlineExceeded;
    default: return status >= 500 ? ErrorKind::RemoteFailure : ErrorKind::InvalidRequest;
  }
}

namespace {

using Code = std::pair<std::string_view, ErrorKind>;

// The match is exact and case-sensitive, and a linear scan suffices for tables this short. A code
// that no row names is taken as RemoteFailure, so a new vendor code never makes the lookup fail.
template <std::size_t N>
ErrorKind lookup(const Code (&codes)[N], std::string_view code) {
  for (const auto& [name, kind] : codes)
    if (name == code) return kind;
  return ErrorKind::RemoteFailure;
}

// Codes and types of OpenAI's error objects (HTTP bodies, `error` events,
// failed responses), and those a routing service relays in the same form.
constexpr Code kOpenAI[] = {
    {"invalid_request_error", ErrorKind::InvalidRequest},
    {"invalid_prompt", ErrorKind::InvalidRequest},
    {"invalid_value", ErrorKind::InvalidRequest},
    {"context_length_exceeded", ErrorKind::InvalidRequest},
    {"invalid_api_key", ErrorKind::Authentication},
    {"authentication_error", ErrorKind::Authentication},
    {"permission_denied", ErrorKind::Permission},
    {"permission_error", ErrorKind::Permission},
    {"model_not_found", ErrorKind::NotFound},
    {"not_found_error", ErrorKind::NotFound},
    {"rate_limit_exceeded", ErrorKind::RateLimited},
    {"rate_limit_error", ErrorKind::RateLimited},
    {"insufficient_quota", ErrorKind::QuotaExhausted},
    {"server_error", ErrorKind::RemoteFailure},
    {"api_error", ErrorKind::RemoteFailure},
    {"server_is_overloaded", ErrorKind::Overloaded},
    {"overloaded", ErrorKind::Overloaded},
    {"overloaded_error", ErrorKind::Overloaded},
};

// Anthropic's error types, in an error reply and in an `error` event alike.
constexpr Code kAnthropic[] = {
    {"invalid_request_error", ErrorKind::InvalidRequest}, {"authentication_error", ErrorKind::Authentication},
    {"permission_error", ErrorKind::Permission},          {"not_found_error", ErrorKind::NotFound},
    {"request_too_large", ErrorKind::ResourceLimit},      {"rate_limit_error", ErrorKind::RateLimited},
    {"billing_error", ErrorKind::QuotaExhausted},         {"api_error", ErrorKind::RemoteFailure},
    {"timeout_error", ErrorKind::DeadlineExceeded},       {"overloaded_error", ErrorKind::Overloaded},
};

// Google's RPC statuses, by name; the index is the status's number.
constexpr std::string_view kRpcNames[] = {
    "OK",        "CANCELLED",      "UNKNOWN",           "INVALID_ARGUMENT",   "DEADLINE_EXCEEDED",
    "NOT_FOUND", "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
    "ABORTED",   "OUT_OF_RANGE",   "UNIMPLEMENTED",     "INTERNAL",           "UNAVAILABLE",
    "DATA_LOSS", "UNAUTHENTICATED"};
// Names from the list above without a row here, such as INTERNAL, ABORTED or UNKNOWN, come out of
// lookup as RemoteFailure.
constexpr Code kGoogle[] = {
    {"INVALID_ARGUMENT", ErrorKind::InvalidRequest},
    {"FAILED_PRECONDITION", ErrorKind::InvalidRequest},
    {"OUT_OF_RANGE", ErrorKind::InvalidRequest},
    {"ALREADY_EXISTS", ErrorKind::InvalidRequest},
    {"UNAUTHENTICATED", ErrorKind::Authentication},
    {"PERMISSION_DENIED", ErrorKind::Permission},
    {"NOT_FOUND", ErrorKind::NotFound},
    {"RESOURCE_EXHAUSTED", ErrorKind::RateLimited},
    {"DEADLINE_EXCEEDED", ErrorKind::DeadlineExceeded},
    {"UNAVAILABLE", ErrorKind::Overloaded},
    {"UNIMPLEMENTED", ErrorKind::Unsupported},
};

}  // namespace

// Yields the code as text together with its kind. An error that is no object, or that has no
// string or integer code, returns the default VendorCode.
VendorCode vendor_code(Vendor vendor, const Tree& error) {
  VendorCode out;
  if (!error.is_object()) return out;
  // The member that names the code: Google's status name comes before its
  // number (the HTTP status of a REST error, the RPC code of a step).
  static constexpr const char* kMembers[][2] = {{"code", "type"}, {"type", nullptr}, {"status", "code"}};
  // The table row is chosen by the enum's numeric value, so the rows must stay in the order
  // OpenAI, Anthropic, Google.
  const Tree* code = nullptr;
  // The first member holding a string or integer wins, so a null "code" falls through to "type".
  // The loop may also end with a pointer to an unusable value, which is why the test is repeated
  // after it.
  for (const char* member : kMembers[static_cast<int>(vendor)])
    if (member && (code = get(error, member)) && (code->is_string() || code->is_number_integer())) break;
  if (!code || !(code->is_string() || code->is_number_integer())) return out;
  if (code->is_number_integer()) {
    std::int64_t number = code->get<std::int64_t>();
    out.text = std::to_string(number);
    // Small numbers are RPC codes and larger ones HTTP statuses: 8 is RESOURCE_EXHAUSTED and 429
    // goes through the status mapping, and both give RateLimited. Both bounds are needed before
    // the number may index the array.
    if (vendor == Vendor::Google && number >= 0 && number < static_cast<std::int64_t>(std::size(kRpcNames))) {
      out.kind = lookup(kGoogle, kRpcNames[number]);
      return out;
    }
    // Numbers below 100 are no HTTP statuses, so they get the general failure kind instead of the
    // mapping's InvalidRequest default.
    out.kind = number >= 100 ? kind_of_http_status(number) : ErrorKind::RemoteFailure;
    return out;
  }
  out.text = code->get<std::string>();
  switch (vendor) {
    case Vendor::OpenAI: out.kind = lookup(kOpenAI, out.text); break;
    case Vendor::Anthropic: out.kind = lookup(kAnthropic, out.text); break;
    // Only the lookup sees the upper-cased name; out.text keeps the provider's spelling.
    case Vendor::Google: out.kind = lookup(kGoogle, ascii_upper(out.text)); break;
  }
  return out;
}

}  // namespace detail

using detail::get;
using detail::str;
using detail::sv;
using detail::Tree;

// Names must match exactly. An unknown family throws instead of falling back to some decoder, so a
// new family needs a branch here.
std::unique_ptr<WireDecoder> make_decoder(std::string_view family, CompletionBuilder& builder,
                                          const std::map<std::string, StopKind>& stops, std::uint64_t max_json_bytes,
                                          std::uint64_t max_json_depth) {
  if (family == "openai.chat") return detail::make_openai_chat_decoder(builder, stops, max_json_bytes, max_json_depth);
  if (family == "anthropic.messages")
    return detail::make_anthropic_messages_decoder(builder, stops, max_json_bytes, max_json_depth);
  if (family == "openai.responses")
    return detail::make_openai_responses_decoder(builder, stops, max_json_bytes, max_json_depth);
  if (family == "google.generate")
    return detail::make_google_generate_decoder(builder, stops, max_json_bytes, max_json_depth);
  if (family == "google.interactions")
    return detail::make_google_interactions_decoder(builder, stops, max_json_bytes, max_json_depth);
  throw std::invalid_argument("unknown provider family");
}

namespace {

// A protobuf Duration in its JSON form ("1.5s"), in whole milliseconds.
std::optional<std::int64_t> duration_ms(std::string_view text) {
  // At least one character must precede the "s"; other units are refused.
  if (text.size() < 2 || text.back() != 's') return std::nullopt;
  text.remove_suffix(1);
  std::int64_t whole = 0, fraction = 0, scale = 1000;
  std::size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    whole = whole * 10 + (text[i] - '0');
    // Stopping here also keeps the multiplication from overflowing on a long run of digits.
    if (whole > 24 * 3600) return 24 * 3600 * 1000;  // a day is more than any caller waits
  }
  // A leading digit is required, so "-1s" and ".5s" give no delay.
  if (i == 0) return std::nullopt;
  if (i < text.size() && text[i] == '.') {
    // Each digit is worth a tenth of the one before: in "1.5s" the 5 counts 100 each, giving 1500.
    // Once scale reaches 1, further digits are read but dropped, so "1.2345s" gives 1234.
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
      if (scale > 1) fraction += (text[i] - '0') * (scale /= 10);
  }
  if (i != text.size()) return std::nullopt;
  return whole * 1000 + fraction;
}

// Google's RetryInfo detail: how long the server asks the caller to wait.
std::optional<std::int64_t> google_retry_delay(const Tree& error) {
  const Tree* details = get(error, "details");
  if (!details || !details->is_array()) return std::nullopt;
  for (const auto& d : *details) {
    // The type is compared by its ending, because the name follows a prefix. An entry whose delay
    // cannot be read does not stop the search.
    std::string type = detail::loose_str(d, "@type");
    if (type.size() >= 9 && type.substr(type.size() - 9) == "RetryInfo")
      if (auto delay = duration_ms(detail::loose_str(d, "retryDelay"))) return delay;
  }
  return std::nullopt;
}

}  // namespace

// Reading the body is best effort: if it is no JSON, or has no "error" object, the result is left
// at its defaults and nothing is thrown here.
VendorError parse_error_body(std::string_view family, std::string_view body) {
  VendorError out;
  // The size limit follows the body itself, so length alone does not get it refused.
  auto parsed = json::parse(body, json::Limits{body.size() + 1, 32, true});
  auto* doc = std::get_if<json::Document>(&parsed);
  if (!doc) return out;
  const Tree& t = doc->root().tree();
  const Tree* e = get(t, "error");
  if (!e || !e->is_object()) return out;
  out.message = detail::loose_str(*e, "message");
  bool google = family.substr(0, 7) == "google.";
  // Any family not matched here is read by the OpenAI rules, unlike make_decoder, which throws on
  // an unknown name.
  auto vendor = family == "anthropic.messages" ? detail::Vendor::Anthropic
                : google                       ? detail::Vendor::Google
                                               : detail::Vendor::OpenAI;
  out.code = detail::vendor_code(vendor, *e).text;
  if (google) out.retry_delay_ms = google_retry_delay(*e);
  return out;
}

WireError malformed_json(const json::ParseError& error) {
  using Code = json::ParseError::Code;
  const char* reason = "invalid syntax";
  switch (error.code) {
    case Code::TooLarge: reason = "too large"; break;
    case Code::TooDeep: reason = "nested too deeply"; break;
    case Code::Syntax: reason = "invalid syntax"; break;
    case Code::InvalidUtf8: reason = "invalid UTF-8"; break;
    case Code::DuplicateKey: reason = "a duplicate member name"; break;
  }
  // Hitting a limit is a matter of resources, not of broken data, so those two codes get a kind of
  // their own.
  ErrorKind kind = error.code == Code::TooLarge || error.code == Code::TooDeep ? ErrorKind::ResourceLimit
                                                                               : ErrorKind::ProtocolCorrupt;
  return WireError(
      kind, std::string("malformed JSON from the provider: ") + reason + " near byte " + std::to_string(error.offset));
}

}  // namespace ovra::codecs
