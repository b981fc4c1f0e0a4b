// Response decoding of the five families: the shared rules, and the choice
// of a family's decoder (each in its family_decode_<family>.cpp).
#include <string>

#include "sdk/codecs/family_decode_internal.h"

namespace ovra::codecs {
namespace detail {

Usage finish_usage(Usage u, bool final) {
  if (!u.total && u.input_total && u.output_total)
    u.total = Count{u.input_total->value + u.output_total->value, Evidence::Derived};
  if (!u.input_uncached && u.input_total && u.cache_read && u.cache_read->value <= u.input_total->value)
    u.input_uncached = Count{u.input_total->value - u.cache_read->value, Evidence::Derived};
  if (u.total && u.input_total && u.output_total && u.total->evidence == Evidence::Reported &&
      u.total->value < u.input_total->value + u.output_total->value) {
    u.quality = UsageQuality::Inconsistent;
    u.conflicts.push_back({"total", "reported total is below input plus output"});
  }
  u.stage = final ? UsageStage::Final : UsageStage::Partial;
  return u;
}

ErrorKind kind_of_code(const std::string& code) {
  if (code.find("overloaded") != std::string::npos || code == "UNAVAILABLE") return ErrorKind::Overloaded;
  if (code.find("rate_limit") != std::string::npos || code == "RESOURCE_EXHAUSTED") return ErrorKind::RateLimited;
  if (code.find("invalid_request") != std::string::npos || code == "INVALID_ARGUMENT") return ErrorKind::InvalidRequest;
  return ErrorKind::RemoteFailure;
}

}  // namespace detail

using detail::get;
using detail::str;
using detail::Tree;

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

VendorError parse_error_body(std::string_view family, std::string_view body) {
  VendorError out;
  auto parsed = json::parse(body, json::Limits{body.size() + 1, 32});
  auto* doc = std::get_if<json::Document>(&parsed);
  if (!doc) return out;
  const Tree& t = doc->root().tree();
  const Tree* e = get(t, "error");
  if (!e || !e->is_object()) return out;
  out.message = str(*e, "message");
  if (family == "anthropic.messages")
    out.code = str(*e, "type");
  else if (family.substr(0, 7) == "google.")
    out.code = str(*e, "status");
  else
    out.code = get(*e, "code") && (*e)["code"].is_string() ? str(*e, "code") : str(*e, "type");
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
  ErrorKind kind = error.code == Code::TooLarge || error.code == Code::TooDeep ? ErrorKind::ResourceLimit
                                                                               : ErrorKind::ProtocolCorrupt;
  return WireError(
      kind, std::string("malformed JSON from the provider: ") + reason + " near byte " + std::to_string(error.offset));
}

}  // namespace ovra::codecs
