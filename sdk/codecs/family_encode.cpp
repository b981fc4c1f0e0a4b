// Request encoding of the five families: the helpers they share, the checks
// every request passes first, and the choice of a family's encoder (each in
// its family_encode_<family>.cpp).
#include <string>

#include "sdk/codecs/family_encode_internal.h"
#include "sdk/codecs/value_codec.h"

namespace ovra::codecs {
namespace detail {

// Never returns: it throws EncodeError with the message. The functions below rely on that, since a
// switch that matches no case falls through to a call of it and needs no return value after.
[[noreturn]] void refuse(const std::string& message) { throw EncodeError(message); }

// The first seven characters decide the assistant's name, so "google.generate" and
// "google.interactions" both give "model" and the rest give "assistant". A family shorter than
// seven characters is compared as it stands, because substr from position 0 cannot throw.
std::string role_name(Role role, std::string_view family) {
  switch (role) {
    case Role::System: return "system";
    case Role::Developer: return "developer";
    case Role::User: return "user";
    case Role::Assistant: return family.substr(0, 7) == "google." ? "model" : "assistant";
    case Role::Tool: return "tool";
  }
  refuse("unknown message role");
}

// A call without input is encoded as an empty object, not as null, so the member that carries it
// keeps the same JSON type. The tree is returned by value, so the caller may change it without
// touching the message.
Tree tool_input(const ToolCall& call) {
  if (!call.input) return Tree::object();
  return call.input->root().tree();
}

// Joins the Text parts in order with nothing between them: "ab" and "c" give "abc". Parts of other
// kinds, refusals included, add nothing.
std::string text_of(const Message& m) {
  std::string text;
  for (const auto& part : m.parts) {
    if (const auto* t = std::get_if<Text>(&part)) text += t->value;
  }
  return text;
}

// Returns true when the message has been taken into the system text, false when it is left for the
// caller to encode as a turn. The line break goes in only between texts: "A" followed by a message
// "B" becomes "A\nB", while an empty system becomes just "B". A system message without text still
// counts as taken.
bool fold_into_system(const Message& m, std::string& system) {
  if (m.role != Role::System && m.role != Role::Developer) return false;
  if (!system.empty()) system += "\n";
  system += text_of(m);
  return true;
}

namespace {

// The table is read by the variant's index, so the names must stand in the order of MessagePart's
// alternatives. An alternative added or moved there needs the same change here, or messages will
// name the wrong part and a new last one will read past the table.
const char* part_name(const MessagePart& part) {
  static constexpr const char* names[] = {"text",
                                          "refusal",
                                          "tool_call",
                                          "invalid_tool_call",
                                          "thinking",
                                          "redacted_thinking",
                                          "server_tool_result",
                                          "tool_result",
                                          "reasoning",
                                          "opaque",
                                          "image",
                                          "thought"};
  return names[part.index()];
}

}  // namespace

// Meant for the end of an encoder's chain of part kinds: a part without a form in the family stops
// the whole request instead of vanishing from it.
[[noreturn]] void unsupported(const MessagePart& part, std::string_view family) {
  refuse(std::string("a ") + part_name(part) + " part cannot be sent to " + std::string(family));
}

std::string image_data(const Image& image) { return image.data ? *image.data : std::string(); }

// The data is inserted as it stands, with no encoding done here, so the image must already hold
// base64 text. A "image/png" image gives "data:image/png;base64," followed by that text.
std::string data_url(const Image& image) { return "data:" + image.mime + ";base64," + image_data(image); }

// Finds the tool name behind a call id by searching every message from the start; if an id occurs
// twice, the earliest call wins. Only ToolCall parts count, not InvalidToolCall ones. An id with
// no call behind it is returned itself, so the result is never a failure the caller must handle.
std::string call_name(const std::vector<Message>& messages, const std::string& id) {
  for (const auto& m : messages)
    for (const auto& part : m.parts)
      if (const auto* c = std::get_if<ToolCall>(&part); c && c->id == id) return c->name;
  return id;
}

// An unset value leaves its member out entirely, which is different from sending null or a number
// chosen here.
void common_sampling(Tree& body, const FamilyRequest& r) {
  if (r.temperature) body["temperature"] = *r.temperature;
  if (r.top_p) body["top_p"] = *r.top_p;
}

// Returns the message's own items for replay, or null when the caller has to encode the message
// from its parts. They qualify only if the same family produced them, they are marked complete and
// they form an array. The pointer leads into the document the message holds, so it must not
// outlive that document.
const Tree* native_items(const Message& m, NativeContext::Family family) {
  if (m.role != Role::Assistant || !m.native || m.native->family != family || !m.native->complete || !m.native->items)
    return nullptr;
  const Tree& items = m.native->items->root().tree();
  return items.is_array() ? &items : nullptr;
}

// Each tool is one flat object with its name beside "type". The result starts as an explicit
// array, so an empty tool list gives [] and not null.
Tree function_tools(const std::vector<ToolSpec>& tools) {
  Tree out = Tree::array();
  for (const auto& t : tools)
    out.push_back(
        {{"type", "function"}, {"name", t.name}, {"description", t.description}, {"parameters", t.parameters}});
  return out;
}

// Without routing the body is left untouched. With it, only the members that were set are written,
// so a routing object with nothing set becomes an empty "provider" object.
void routing(Tree& body, const FamilyRequest& r) {
  if (!r.routing) return;
  Tree p = Tree::object();
  const auto& g = *r.routing;
  if (g.zdr) p["zdr"] = *g.zdr;
  if (g.allow_fallbacks) p["allow_fallbacks"] = *g.allow_fallbacks;
  if (g.require_parameters) p["require_parameters"] = *g.require_parameters;
  if (!g.only.empty()) p["only"] = g.only;
  if (!g.order.empty()) p["order"] = g.order;
  if (!g.ignore.empty()) p["ignore"] = g.ignore;
  if (g.data_collection) p["data_collection"] = *g.data_collection;
  body["provider"] = std::move(p);
}

// The switch has no default: a number outside the enumeration falls out of it and is refused
// below. check_enumerations does not look at verbosity, so this is where such a value is caught.
const char* verbosity_name(responses::Verbosity v) {
  switch (v) {
    case responses::Verbosity::Low: return "low";
    case responses::Verbosity::Medium: return "medium";
    case responses::Verbosity::High: return "high";
  }
  refuse("invalid verbosity value in the request");
}

// Two options can name the level, one an enumeration and one free text, and both end as the same
// lowercase word. If both are set they must agree: High with "high" gives "high", Low with "high"
// is refused. The result is empty when neither is set.
std::optional<std::string> gemini_level(const FamilyRequest& r) {
  std::optional<std::string> level;
  if (r.gemini_thinking_level) {
    switch (*r.gemini_thinking_level) {
      case gemini::ThinkingLevel::Minimal: level = "minimal"; break;
      case gemini::ThinkingLevel::Low: level = "low"; break;
      case gemini::ThinkingLevel::Medium: level = "medium"; break;
      case gemini::ThinkingLevel::High: level = "high"; break;
      default: refuse("invalid gemini_thinking_level value in the request");
    }
  }
  if (r.thinking_level) {
    // The text is compared exactly, so "High" or an empty string is refused.
    if (*r.thinking_level != "minimal" && *r.thinking_level != "low" && *r.thinking_level != "medium" &&
        *r.thinking_level != "high")
      refuse("thinking_level must be one of minimal, low, medium, high");
    if (level && *level != *r.thinking_level) refuse("thinking_level and gemini_thinking_level disagree");
    level = r.thinking_level;
  }
  return level;
}

const char* gemini_mode_name(gemini::ToolChoiceMode mode) {
  switch (mode) {
    case gemini::ToolChoiceMode::Auto: return "auto";
    case gemini::ToolChoiceMode::Any: return "any";
    case gemini::ToolChoiceMode::None: return "none";
    case gemini::ToolChoiceMode::Validated: return "validated";
  }
  refuse("invalid gemini_tool_choice mode in the request");
}

// A category outside the enumeration is refused after the switch, so a filter cannot be lost or
// sent under another category's name.
const char* safety_category_name(gemini::SafetyCategory c) {
  switch (c) {
    case gemini::SafetyCategory::Harassment: return "HARM_CATEGORY_HARASSMENT";
    case gemini::SafetyCategory::HateSpeech: return "HARM_CATEGORY_HATE_SPEECH";
    case gemini::SafetyCategory::SexuallyExplicit: return "HARM_CATEGORY_SEXUALLY_EXPLICIT";
    case gemini::SafetyCategory::DangerousContent: return "HARM_CATEGORY_DANGEROUS_CONTENT";
    case gemini::SafetyCategory::CivicIntegrity: return "HARM_CATEGORY_CIVIC_INTEGRITY";
  }
  refuse("invalid safety category in the request");
}

const char* safety_threshold_name(gemini::SafetyThreshold t) {
  switch (t) {
    case gemini::SafetyThreshold::BlockNone: return "BLOCK_NONE";
    case gemini::SafetyThreshold::BlockOnlyHigh: return "BLOCK_ONLY_HIGH";
    case gemini::SafetyThreshold::BlockMediumAndAbove: return "BLOCK_MEDIUM_AND_ABOVE";
    case gemini::SafetyThreshold::BlockLowAndAbove: return "BLOCK_LOW_AND_ABOVE";
    case gemini::SafetyThreshold::Off: return "OFF";
  }
  refuse("invalid safety threshold in the request");
}

// Keeps two sources of the tool choice from competing. The name serves only the message;
// family_choice says whether the family's own option was set.
void one_tool_choice(const FamilyRequest& r, bool family_choice, const char* name) {
  if (r.required_tool && family_choice) refuse(std::string("set required_tool or ") + name + ", not both");
}

}  // namespace detail

namespace {

using detail::refuse;

// --- options that more than one family takes, and the check that no option
// reaches a family that has no such thing

enum FamilyBit : unsigned { kChat = 1, kMessages = 2, kResponses = 4, kGenerate = 8, kInteractions = 16 };

// Each family has its own bit, so a set of families is an OR of them. An unknown family gives 0,
// which belongs to no set.
unsigned family_bit(std::string_view family) {
  if (family == "openai.chat") return kChat;
  if (family == "anthropic.messages") return kMessages;
  if (family == "openai.responses") return kResponses;
  if (family == "google.generate") return kGenerate;
  if (family == "google.interactions") return kInteractions;
  return 0;
}

// An option the family cannot express is refused by name: dropping it would
// send a request other than the one asked for (a caller asking for stricter
// safety filtering would get the vendor's default).
void refuse_foreign_options(std::string_view family, const FamilyRequest& r) {
  struct Option {
    const char* name;
    bool set;
    // The families that take the option, as OR-ed bits. kChat | kResponses is 5; for
    // "anthropic.messages" the bit is 2, and 5 & 2 is 0, so the option is refused there.
    unsigned families;
  };
  // An option is checked only if it has a row here, so a new family-specific field of
  // FamilyRequest needs one. Lists count as set when they are not empty, optionals when they hold
  // a value, even false or 0. The name is the one shown to the caller and may differ from the
  // field's, as "provider" does for routing.
  const Option options[] = {
      {"max_tool_calls", r.max_tool_calls.has_value(), kResponses},
      {"reasoning_effort", r.reasoning_effort.has_value(), kChat | kResponses},
      {"reasoning_summary", r.reasoning_summary.has_value(), kResponses},
      {"thinking_budget", r.thinking_budget.has_value(), kMessages | kGenerate},
      {"include_thoughts", r.include_thoughts.has_value(), kGenerate | kInteractions},
      {"thinking_level", r.thinking_level.has_value(), kGenerate | kInteractions},
      {"thinking_summaries", r.thinking_summaries.has_value(), kInteractions},
      {"service_tier", r.service_tier.has_value(), kChat | kMessages | kResponses | kInteractions},
      {"provider", r.routing.has_value(), kChat | kMessages | kResponses},
      {"store", r.store.has_value(), kChat | kResponses | kInteractions},
      {"chat_reasoning", r.chat_reasoning.has_value(), kChat},
      {"include_reasoning", r.include_reasoning.has_value(), kChat},
      {"usage_include", r.usage_include.has_value(), kChat},
      {"models", !r.models.empty(), kChat},
      {"previous_response_id", r.previous_response_id.has_value(), kResponses | kInteractions},
      {"parallel_tool_calls", r.parallel_tool_calls.has_value(), kChat | kMessages | kResponses},
      {"verbosity", r.verbosity.has_value(), kChat | kResponses},
      {"truncation", r.truncation.has_value(), kResponses},
      {"responses_include", r.responses_include.has_value(), kResponses},
      {"thinking_mode", r.thinking_mode.has_value(), kMessages},
      {"output_effort", r.output_effort.has_value(), kMessages},
      {"cache_control", r.cache_control.has_value(), kMessages},
      {"messages_tool_choice", r.messages_tool_choice.has_value(), kMessages},
      {"gemini_history_mode", r.history_mode.has_value(), kGenerate | kInteractions},
      {"gemini_thinking_level", r.gemini_thinking_level.has_value(), kGenerate | kInteractions},
      {"safety_settings", !r.safety_settings.empty(), kGenerate | kInteractions},
      {"gemini_tool_choice", r.gemini_tool_choice.has_value(), kGenerate | kInteractions},
  };
  unsigned bit = family_bit(family);
  if (bit == 0) return;  // an unknown family is refused as such
  // Stops at the first misplaced option in table order, so a request with several reports one at a
  // time.
  for (const auto& option : options)
    if (option.set && !(option.families & bit))
      refuse(std::string(option.name) + " is not an option of " + std::string(family) + "; the request was not sent");
  if (r.required_tool && r.tools.empty()) refuse("required_tool names a tool, but the request carries no tools");
}

// Values that arrive as plain integers (from bindings or decoded records) may
// lie outside their enumeration; the encoders' switches would then fall into
// whatever branch is the default (a user turn, a client call). Refused here,
// before any family writes a byte.
void check_enumerations(const FamilyRequest& r) {
  auto invalid = [](std::string_view what) { refuse("invalid " + std::string(what) + " value in the request"); };
  for (const Message& m : r.messages) {
    if (!enum_valid(m.role)) invalid("message role");
    for (const MessagePart& part : m.parts) {
      // get_if gives null for another kind of part, so each test applies only to its own
      // alternative.
      if (auto* call = std::get_if<ToolCall>(&part); call && !enum_valid(call->kind)) invalid("tool call kind");
      if (auto* bad = std::get_if<InvalidToolCall>(&part)) {
        if (!enum_valid(bad->kind)) invalid("tool call kind");
        if (!enum_valid(bad->reason)) invalid("invalid tool call reason");
      }
      if (auto* image = std::get_if<Image>(&part); image && !enum_valid(image->detail)) invalid("image detail");
    }
  }
}

}  // namespace

// The checks run before an encoder is chosen, so encoders can count on valid roles and call kinds
// and on having no foreign options. The family name must match exactly.
EncodedRequest encode_request(std::string_view family, const FamilyRequest& request) {
  check_enumerations(request);
  refuse_foreign_options(family, request);
  try {
    if (family == "openai.chat") return detail::encode_chat(request);
    if (family == "anthropic.messages") return detail::encode_anthropic(request);
    if (family == "openai.responses") return detail::encode_responses(request);
    if (family == "google.generate") return detail::encode_generate(request);
    if (family == "google.interactions") return detail::encode_interactions(request);
  } catch (const nlohmann::json::exception&) {
    // Only invalid UTF-8 in a string gets here (dump refuses it).
    refuse("request text is not valid UTF-8");
  }
  // Reached only when no name matched, since each branch above returns and the catch throws.
  refuse("unknown provider family \"" + std::string(family) + "\"");
}

}  // namespace ovra::codecs
