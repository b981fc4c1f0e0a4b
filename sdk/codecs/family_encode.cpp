// Request encoding of the five families.
#include <cctype>
#include <string>

#include "sdk/codecs/family_codec.h"
#include "sdk/codecs/value_codec.h"

namespace ovra::codecs {
namespace {

using Tree = json::Tree;

[[noreturn]] void refuse(const std::string& message) { throw EncodeError(message); }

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

Tree tool_input(const ToolCall& call) {
  if (!call.input) return Tree::object();
  return call.input->root().tree();
}

std::string text_of(const Message& m) {
  std::string text;
  for (const auto& part : m.parts) {
    if (const auto* t = std::get_if<Text>(&part)) text += t->value;
  }
  return text;
}

// Families with a separate system field: system and developer messages join
// its text, one per line. True when m was folded.
bool fold_into_system(const Message& m, std::string& system) {
  if (m.role != Role::System && m.role != Role::Developer) return false;
  if (!system.empty()) system += "\n";
  system += text_of(m);
  return true;
}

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

[[noreturn]] void unsupported(const MessagePart& part, std::string_view family) {
  refuse(std::string("a ") + part_name(part) + " part cannot be sent to " + std::string(family));
}

std::string data_url(const Image& image) {
  return "data:" + image.mime + ";base64," + (image.data ? *image.data : std::string());
}

// Name of the call a tool result answers, for families that match results by name.
std::string call_name(const std::vector<Message>& messages, const std::string& id) {
  for (const auto& m : messages)
    for (const auto& part : m.parts)
      if (const auto* c = std::get_if<ToolCall>(&part); c && c->id == id) return c->name;
  return id;
}

void common_sampling(Tree& body, const FamilyRequest& r) {
  if (r.temperature) body["temperature"] = *r.temperature;
  if (r.top_p) body["top_p"] = *r.top_p;
}

// The vendor's own items of an answer it gave, to be sent back verbatim; null
// for a message that did not come from this family whole.
const Tree* native_items(const Message& m, NativeContext::Family family) {
  if (m.role != Role::Assistant || !m.native || m.native->family != family || !m.native->complete || !m.native->items)
    return nullptr;
  const Tree& items = m.native->items->root().tree();
  return items.is_array() ? &items : nullptr;
}

// --- options that more than one family takes, and the check that no option
// reaches a family that has no such thing

enum FamilyBit : unsigned { kChat = 1, kMessages = 2, kResponses = 4, kGenerate = 8, kInteractions = 16 };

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
    unsigned families;
  };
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
  for (const auto& option : options)
    if (option.set && !(option.families & bit))
      refuse(std::string(option.name) + " is not an option of " + std::string(family) + "; the request was not sent");
  if (r.required_tool && r.tools.empty()) refuse("required_tool names a tool, but the request carries no tools");
}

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

const char* verbosity_name(responses::Verbosity v) {
  switch (v) {
    case responses::Verbosity::Low: return "low";
    case responses::Verbosity::Medium: return "medium";
    case responses::Verbosity::High: return "high";
  }
  refuse("invalid verbosity value in the request");
}

// The Gemini thinking level: the enumeration, or the same level by name (both
// set must agree). Lower case; generateContent spells it in upper case.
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
    if (*r.thinking_level != "minimal" && *r.thinking_level != "low" && *r.thinking_level != "medium" &&
        *r.thinking_level != "high")
      refuse("thinking_level must be one of minimal, low, medium, high");
    if (level && *level != *r.thinking_level) refuse("thinking_level and gemini_thinking_level disagree");
    level = r.thinking_level;
  }
  return level;
}

std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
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

// Harm categories and thresholds as generateContent names them; the
// Interactions API spells the same names in lower case without the prefix.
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

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A required tool and a tool choice of the family's own say the same thing
// twice; only one may be given.
void one_tool_choice(const FamilyRequest& r, bool family_choice, const char* name) {
  if (r.required_tool && family_choice) refuse(std::string("set required_tool or ") + name + ", not both");
}

// Only the native form of a model turn may be sent under the native-only
// history mode: a turn that came from another family (or was rebuilt) is
// refused rather than sent in portable form.
void check_native_history(const FamilyRequest& r, NativeContext::Family family) {
  if (!r.history_mode || *r.history_mode != gemini::HistoryMode::NativeOnly) return;
  for (const auto& m : r.messages)
    if (m.role == Role::Assistant && !native_items(m, family))
      refuse("gemini_history_mode NativeOnly: the history holds a model turn without its native context");
}

// --- openai.chat
EncodedRequest encode_chat(const FamilyRequest& r) {
  Tree body = Tree::object();
  body["model"] = r.model;
  Tree messages = Tree::array();
  if (!r.system.empty()) messages.push_back({{"role", "system"}, {"content", r.system}});
  for (const auto& m : r.messages) {
    Tree content = Tree::array();
    Tree calls = Tree::array();
    bool plain = true;
    for (const auto& part : m.parts) {
      if (const auto* t = std::get_if<Text>(&part)) {
        content.push_back({{"type", "text"}, {"text", t->value}});
      } else if (const auto* img = std::get_if<Image>(&part)) {
        plain = false;
        content.push_back({{"type", "image_url"}, {"image_url", {{"url", data_url(*img)}}}});
      } else if (const auto* c = std::get_if<ToolCall>(&part)) {
        calls.push_back({{"id", c->id},
                         {"type", "function"},
                         {"function", {{"name", c->name}, {"arguments", tool_input(*c).dump()}}}});
      } else if (const auto* res = std::get_if<ToolResult>(&part)) {
        messages.push_back({{"role", "tool"}, {"tool_call_id", res->tool_use_id}, {"content", res->content}});
      } else if (const auto* ref = std::get_if<Refusal>(&part)) {
        content.push_back({{"type", "text"}, {"text", ref->text}});
      } else if (!std::holds_alternative<Thinking>(part) && !std::holds_alternative<Reasoning>(part) &&
                 !std::holds_alternative<RedactedThinking>(part)) {
        // Thinking is the model's own; it is not sent back as content.
        unsupported(part, "openai.chat");
      }
    }
    if (content.empty() && calls.empty()) continue;
    Tree msg = {{"role", role_name(m.role == Role::Tool ? Role::User : m.role, "openai.chat")}};
    if (plain)
      msg["content"] = content.empty() ? Tree(nullptr) : Tree(text_of(m));
    else
      msg["content"] = content;
    if (!calls.empty()) msg["tool_calls"] = calls;
    messages.push_back(std::move(msg));
  }
  body["messages"] = std::move(messages);
  if (!r.tools.empty()) {
    Tree tools = Tree::array();
    for (const auto& t : r.tools)
      tools.push_back({{"type", "function"},
                       {"function", {{"name", t.name}, {"description", t.description}, {"parameters", t.parameters}}}});
    body["tools"] = std::move(tools);
    if (r.required_tool) body["tool_choice"] = {{"type", "function"}, {"function", {{"name", *r.required_tool}}}};
    if (r.parallel_tool_calls) body["parallel_tool_calls"] = *r.parallel_tool_calls;
  }
  if (r.max_output_tokens) body["max_tokens"] = *r.max_output_tokens;
  common_sampling(body, r);
  if (r.reasoning_effort) body["reasoning_effort"] = *r.reasoning_effort;
  if (r.service_tier) body["service_tier"] = *r.service_tier;
  if (r.store) body["store"] = *r.store;
  if (r.response_format) {
    const auto& f = *r.response_format;
    if (f.kind == ResponseFormat::Kind::JsonObject) {
      body["response_format"] = {{"type", "json_object"}};
    } else {
      Tree schema = {{"name", f.name.empty() ? std::string("response") : f.name}};
      if (!f.description.empty()) schema["description"] = f.description;
      if (f.schema) schema["schema"] = f.schema->root().tree();
      if (f.strict) schema["strict"] = *f.strict;
      body["response_format"] = {{"type", "json_schema"}, {"json_schema", schema}};
    }
  }
  routing(body, r);
  if (r.verbosity) body["verbosity"] = verbosity_name(*r.verbosity);
  // The routing service's own members: its reasoning switch, its usage
  // accounting and its fallback models.
  if (r.chat_reasoning) {
    const auto& o = *r.chat_reasoning;
    Tree reasoning = Tree::object();
    if (o.effort) reasoning["effort"] = *o.effort;
    if (o.max_tokens) reasoning["max_tokens"] = *o.max_tokens;
    if (o.exclude) reasoning["exclude"] = *o.exclude;
    if (o.enabled) reasoning["enabled"] = *o.enabled;
    body["reasoning"] = std::move(reasoning);
  }
  if (r.include_reasoning) body["include_reasoning"] = *r.include_reasoning;
  if (r.usage_include) body["usage"] = {{"include", *r.usage_include}};
  if (!r.models.empty()) body["models"] = r.models;
  if (r.stream) {
    body["stream"] = true;
    body["stream_options"] = {{"include_usage", true}};
  }
  return {"/chat/completions", body.dump()};
}

// --- anthropic.messages
// The tool choice: the required tool, or the family's own choice; parallel
// tool use is a member of it. Null when nothing was asked.
Tree messages_tool_choice(const FamilyRequest& r) {
  one_tool_choice(r, r.messages_tool_choice.has_value(), "messages_tool_choice");
  Tree choice;
  if (r.required_tool) choice = {{"type", "tool"}, {"name", *r.required_tool}};
  if (r.messages_tool_choice) {
    const auto& c = *r.messages_tool_choice;
    switch (c.mode) {
      case messages::ToolChoiceMode::Auto: choice = {{"type", "auto"}}; break;
      case messages::ToolChoiceMode::Any: choice = {{"type", "any"}}; break;
      case messages::ToolChoiceMode::None: choice = {{"type", "none"}}; break;
      case messages::ToolChoiceMode::Tool:
        if (c.name.empty()) refuse("messages_tool_choice mode Tool needs the tool's name");
        choice = {{"type", "tool"}, {"name", c.name}};
        break;
      default: refuse("invalid messages_tool_choice mode in the request");
    }
    if (c.mode != messages::ToolChoiceMode::Tool && !c.name.empty())
      refuse("messages_tool_choice names a tool only in mode Tool");
    if (c.disable_parallel_tool_use) {
      if (c.mode == messages::ToolChoiceMode::None)
        refuse("messages_tool_choice mode None_ takes no disable_parallel_tool_use");
      choice["disable_parallel_tool_use"] = *c.disable_parallel_tool_use;
    }
  }
  if (r.parallel_tool_calls && !r.tools.empty()) {
    bool disable = !*r.parallel_tool_calls;
    if (choice.is_null()) choice = {{"type", "auto"}};
    if (choice["type"] == "none") refuse("parallel_tool_calls has no meaning with tool choice none");
    if (choice.contains("disable_parallel_tool_use") && choice["disable_parallel_tool_use"] != disable)
      refuse("parallel_tool_calls and messages_tool_choice.disable_parallel_tool_use disagree");
    choice["disable_parallel_tool_use"] = disable;
  }
  return choice;
}

// Manual thinking has a token budget; adaptive and disabled thinking have none.
void messages_thinking(Tree& body, const FamilyRequest& r) {
  if (!r.thinking_mode && !r.thinking_budget) return;
  switch (r.thinking_mode.value_or(messages::ThinkingMode::Manual)) {
    case messages::ThinkingMode::Manual:
      if (!r.thinking_budget) refuse("thinking_mode Manual needs thinking_budget");
      body["thinking"] = {{"type", "enabled"}, {"budget_tokens", *r.thinking_budget}};
      return;
    case messages::ThinkingMode::Adaptive: body["thinking"] = {{"type", "adaptive"}}; break;
    case messages::ThinkingMode::Disabled: body["thinking"] = {{"type", "disabled"}}; break;
    default: refuse("invalid thinking_mode value in the request");
  }
  if (r.thinking_budget) refuse("thinking_budget applies to thinking_mode Manual only");
}

EncodedRequest encode_anthropic(const FamilyRequest& r) {
  Tree body = Tree::object();
  body["model"] = r.model;
  body["max_tokens"] = r.max_output_tokens.value_or(1024);
  std::string system = r.system;
  Tree messages = Tree::array();
  for (const auto& m : r.messages) {
    if (fold_into_system(m, system)) continue;
    if (const Tree* items = native_items(m, NativeContext::Family::Messages)) {
      // Thinking blocks go back with their signatures, exactly as they came.
      messages.push_back({{"role", "assistant"}, {"content", *items}});
      continue;
    }
    Tree blocks = Tree::array();
    for (const auto& part : m.parts) {
      if (const auto* t = std::get_if<Text>(&part)) {
        blocks.push_back({{"type", "text"}, {"text", t->value}});
      } else if (const auto* c = std::get_if<ToolCall>(&part)) {
        blocks.push_back({{"type", "tool_use"}, {"id", c->id}, {"name", c->name}, {"input", tool_input(*c)}});
      } else if (const auto* res = std::get_if<ToolResult>(&part)) {
        blocks.push_back({{"type", "tool_result"},
                          {"tool_use_id", res->tool_use_id},
                          {"content", res->content},
                          {"is_error", res->is_error}});
      } else if (const auto* th = std::get_if<Thinking>(&part)) {
        Tree b = {{"type", "thinking"}, {"thinking", th->text}};
        if (th->signature) b["signature"] = *th->signature;
        blocks.push_back(std::move(b));
      } else if (const auto* rt = std::get_if<RedactedThinking>(&part)) {
        blocks.push_back({{"type", "redacted_thinking"}, {"data", rt->data}});
      } else if (const auto* img = std::get_if<Image>(&part)) {
        blocks.push_back(
            {{"type", "image"},
             {"source",
              {{"type", "base64"}, {"media_type", img->mime}, {"data", img->data ? *img->data : std::string()}}}});
      } else if (const auto* ref = std::get_if<Refusal>(&part)) {
        blocks.push_back({{"type", "text"}, {"text", ref->text}});
      } else {
        unsupported(part, "anthropic.messages");
      }
    }
    if (blocks.empty()) continue;
    messages.push_back({{"role", m.role == Role::Assistant ? "assistant" : "user"}, {"content", blocks}});
  }
  body["messages"] = std::move(messages);
  if (!system.empty()) body["system"] = system;
  if (!r.tools.empty()) {
    Tree tools = Tree::array();
    for (const auto& t : r.tools)
      tools.push_back({{"name", t.name}, {"description", t.description}, {"input_schema", t.parameters}});
    body["tools"] = std::move(tools);
  }
  if (Tree choice = messages_tool_choice(r); !choice.is_null()) body["tool_choice"] = std::move(choice);
  common_sampling(body, r);
  if (r.service_tier) body["service_tier"] = *r.service_tier;
  messages_thinking(body, r);
  Tree output = Tree::object();
  if (r.output_effort) {
    switch (*r.output_effort) {
      case messages::OutputEffort::Low: output["effort"] = "low"; break;
      case messages::OutputEffort::Medium: output["effort"] = "medium"; break;
      case messages::OutputEffort::High: output["effort"] = "high"; break;
      case messages::OutputEffort::Max: output["effort"] = "max"; break;
      default: refuse("invalid output_effort value in the request");
    }
  }
  if (r.response_format) {
    const auto& f = *r.response_format;
    if (f.kind != ResponseFormat::Kind::JsonSchema || !f.schema)
      refuse("anthropic.messages takes only a JSON schema response format (kind JsonSchema with a schema)");
    output["format"] = {{"type", "json_schema"}, {"schema", f.schema->root().tree()}};
  }
  if (!output.empty()) body["output_config"] = std::move(output);
  if (r.cache_control) {
    Tree cache = {{"type", "ephemeral"}};
    if (r.cache_control->ttl) cache["ttl"] = *r.cache_control->ttl == messages::CacheTtl::OneHour ? "1h" : "5m";
    body["cache_control"] = std::move(cache);
  }
  routing(body, r);
  if (r.stream) body["stream"] = true;
  return {"/messages", body.dump()};
}

// --- openai.responses
EncodedRequest encode_responses(const FamilyRequest& r) {
  Tree body = Tree::object();
  body["model"] = r.model;
  Tree input = Tree::array();
  for (const auto& m : r.messages) {
    if (const Tree* items = native_items(m, NativeContext::Family::Responses)) {
      // Reasoning items (encrypted content included) go back as they came.
      for (const auto& item : *items) input.push_back(item);
      continue;
    }
    Tree content = Tree::array();
    bool assistant = m.role == Role::Assistant;
    auto flush = [&] {
      if (content.empty()) return;
      input.push_back(
          {{"role", role_name(m.role == Role::Tool ? Role::User : m.role, "openai.responses")}, {"content", content}});
      content = Tree::array();
    };
    for (const auto& part : m.parts) {
      if (const auto* t = std::get_if<Text>(&part)) {
        content.push_back({{"type", assistant ? "output_text" : "input_text"}, {"text", t->value}});
      } else if (const auto* img = std::get_if<Image>(&part)) {
        content.push_back({{"type", "input_image"}, {"image_url", data_url(*img)}});
      } else if (const auto* c = std::get_if<ToolCall>(&part)) {
        flush();
        input.push_back(
            {{"type", "function_call"}, {"call_id", c->id}, {"name", c->name}, {"arguments", tool_input(*c).dump()}});
      } else if (const auto* res = std::get_if<ToolResult>(&part)) {
        flush();
        input.push_back({{"type", "function_call_output"}, {"call_id", res->tool_use_id}, {"output", res->content}});
      } else if (const auto* ref = std::get_if<Refusal>(&part)) {
        content.push_back(
            {{"type", assistant ? "refusal" : "input_text"}, {assistant ? "refusal" : "text", ref->text}});
      } else if (const auto* reasoning = std::get_if<Reasoning>(&part)) {
        flush();
        Tree summary = Tree::array();
        for (const auto& text : reasoning->summary) summary.push_back({{"type", "summary_text"}, {"text", text}});
        Tree item = {{"type", "reasoning"}, {"id", reasoning->id}, {"summary", std::move(summary)}};
        if (reasoning->encrypted_content) item["encrypted_content"] = *reasoning->encrypted_content;
        input.push_back(std::move(item));
      } else if (!std::holds_alternative<Thinking>(part)) {
        unsupported(part, "openai.responses");
      }
    }
    flush();
  }
  body["input"] = std::move(input);
  if (!r.system.empty()) body["instructions"] = r.system;
  if (!r.tools.empty()) {
    Tree tools = Tree::array();
    for (const auto& t : r.tools)
      tools.push_back(
          {{"type", "function"}, {"name", t.name}, {"description", t.description}, {"parameters", t.parameters}});
    body["tools"] = std::move(tools);
    if (r.required_tool) body["tool_choice"] = {{"type", "function"}, {"name", *r.required_tool}};
    if (r.parallel_tool_calls) body["parallel_tool_calls"] = *r.parallel_tool_calls;
  }
  if (r.max_output_tokens) body["max_output_tokens"] = *r.max_output_tokens;
  common_sampling(body, r);
  if (r.reasoning_effort || r.reasoning_summary) {
    Tree reasoning = Tree::object();
    if (r.reasoning_effort) reasoning["effort"] = *r.reasoning_effort;
    if (r.reasoning_summary) reasoning["summary"] = *r.reasoning_summary;
    body["reasoning"] = std::move(reasoning);
  }
  if (r.service_tier) body["service_tier"] = *r.service_tier;
  if (r.store) body["store"] = *r.store;
  if (r.previous_response_id) body["previous_response_id"] = *r.previous_response_id;
  if (r.max_tool_calls) body["max_tool_calls"] = *r.max_tool_calls;
  if (r.truncation) body["truncation"] = *r.truncation == responses::Truncation::Auto ? "auto" : "disabled";
  if (r.responses_include) {
    Tree include = Tree::array();
    for (auto item : *r.responses_include) {
      switch (item) {
        case responses::Include::ReasoningEncryptedContent: include.push_back("reasoning.encrypted_content"); break;
        case responses::Include::WebSearchSources: include.push_back("web_search_call.action.sources"); break;
        case responses::Include::FileSearchResults: include.push_back("file_search_call.results"); break;
        case responses::Include::MessageOutputTextLogprobs: include.push_back("message.output_text.logprobs"); break;
        case responses::Include::ComputerCallOutputImageUrl:
          include.push_back("computer_call_output.output.image_url");
          break;
        case responses::Include::CodeInterpreterCallOutputs: include.push_back("code_interpreter_call.outputs"); break;
        default: refuse("invalid responses_include value in the request");
      }
    }
    body["include"] = std::move(include);
  }
  routing(body, r);
  if (r.response_format) {
    const auto& f = *r.response_format;
    Tree format = f.kind == ResponseFormat::Kind::JsonObject
                      ? Tree{{"type", "json_object"}}
                      : Tree{{"type", "json_schema"}, {"name", f.name.empty() ? "response" : f.name}};
    if (f.kind == ResponseFormat::Kind::JsonSchema) {
      if (f.schema) format["schema"] = f.schema->root().tree();
      if (f.strict) format["strict"] = *f.strict;
    }
    body["text"] = {{"format", format}};
  }
  if (r.verbosity) body["text"]["verbosity"] = verbosity_name(*r.verbosity);
  if (r.stream) body["stream"] = true;
  return {"/responses", body.dump()};
}

// --- google.generate and google.interactions
void check_model_path(const std::string& model) {
  for (unsigned char c : model)
    if (!std::isalnum(c) && c != '.' && c != '-' && c != '_') refuse("the model name cannot be put in a request path");
}

EncodedRequest encode_generate(const FamilyRequest& r) {
  check_model_path(r.model);
  check_native_history(r, NativeContext::Family::Gemini);
  one_tool_choice(r, r.gemini_tool_choice.has_value(), "gemini_tool_choice");
  Tree body = Tree::object();
  Tree contents = Tree::array();
  std::string system = r.system;
  for (const auto& m : r.messages) {
    if (fold_into_system(m, system)) continue;
    if (const Tree* items = native_items(m, NativeContext::Family::Gemini)) {
      // Thought signatures go back on the parts that carried them.
      contents.push_back({{"role", "model"}, {"parts", *items}});
      continue;
    }
    Tree parts = Tree::array();
    for (const auto& part : m.parts) {
      if (const auto* t = std::get_if<Text>(&part)) {
        parts.push_back({{"text", t->value}});
      } else if (const auto* c = std::get_if<ToolCall>(&part)) {
        parts.push_back({{"functionCall", {{"id", c->id}, {"name", c->name}, {"args", tool_input(*c)}}}});
      } else if (const auto* res = std::get_if<ToolResult>(&part)) {
        parts.push_back({{"functionResponse",
                          {{"id", res->tool_use_id},
                           {"name", call_name(r.messages, res->tool_use_id)},
                           {"response", {{"content", res->content}}}}}});
      } else if (const auto* img = std::get_if<Image>(&part)) {
        parts.push_back({{"inlineData", {{"mimeType", img->mime}, {"data", img->data ? *img->data : std::string()}}}});
      } else if (const auto* ref = std::get_if<Refusal>(&part)) {
        parts.push_back({{"text", ref->text}});
      } else if (!std::holds_alternative<Thought>(part) && !std::holds_alternative<Thinking>(part)) {
        unsupported(part, "google.generate");
      }
    }
    if (parts.empty()) continue;
    contents.push_back({{"role", m.role == Role::Assistant ? "model" : "user"}, {"parts", parts}});
  }
  body["contents"] = std::move(contents);
  if (!system.empty()) body["systemInstruction"] = {{"parts", {{{"text", system}}}}};
  if (!r.tools.empty()) {
    Tree decls = Tree::array();
    for (const auto& t : r.tools)
      decls.push_back({{"name", t.name}, {"description", t.description}, {"parameters", t.parameters}});
    body["tools"] = {{{"functionDeclarations", decls}}};
    if (r.required_tool)
      body["toolConfig"] = {{"functionCallingConfig", {{"mode", "ANY"}, {"allowedFunctionNames", {*r.required_tool}}}}};
  }
  if (r.gemini_tool_choice) {
    Tree calling = {{"mode", upper(gemini_mode_name(r.gemini_tool_choice->mode))}};
    if (!r.gemini_tool_choice->allowed_function_names.empty())
      calling["allowedFunctionNames"] = r.gemini_tool_choice->allowed_function_names;
    body["toolConfig"] = {{"functionCallingConfig", std::move(calling)}};
  }
  if (!r.safety_settings.empty()) {
    Tree settings = Tree::array();
    for (const auto& s : r.safety_settings)
      settings.push_back(
          {{"category", safety_category_name(s.category)}, {"threshold", safety_threshold_name(s.threshold)}});
    body["safetySettings"] = std::move(settings);
  }
  Tree config = Tree::object();
  if (r.max_output_tokens) config["maxOutputTokens"] = *r.max_output_tokens;
  if (r.temperature) config["temperature"] = *r.temperature;
  if (r.top_p) config["topP"] = *r.top_p;
  if (r.response_format) {
    config["responseMimeType"] = "application/json";
    // JSON Schema as written (type lists, $defs and $ref, const), not the
    // OpenAPI subset `responseSchema` takes.
    if (r.response_format->schema) config["responseJsonSchema"] = r.response_format->schema->root().tree();
  }
  Tree thinking = Tree::object();
  if (r.include_thoughts) thinking["includeThoughts"] = *r.include_thoughts;
  if (r.thinking_budget) thinking["thinkingBudget"] = *r.thinking_budget;
  if (auto level = gemini_level(r)) thinking["thinkingLevel"] = upper(*level);
  if (!thinking.empty()) config["thinkingConfig"] = std::move(thinking);
  if (!config.empty()) body["generationConfig"] = std::move(config);
  std::string path = "/models/" + r.model + (r.stream ? ":streamGenerateContent?alt=sse" : ":generateContent");
  return {path, body.dump()};
}

EncodedRequest encode_interactions(const FamilyRequest& r) {
  // Model turns of this family stay with the server (previous_response_id):
  // any sent here are in portable form.
  if (r.history_mode == gemini::HistoryMode::NativeOnly)
    for (const auto& m : r.messages)
      if (m.role == Role::Assistant)
        refuse("gemini_history_mode NativeOnly: google.interactions sends model turns only in portable form");
  one_tool_choice(r, r.gemini_tool_choice.has_value(), "gemini_tool_choice");
  Tree body = Tree::object();
  body["model"] = r.model;
  Tree input = Tree::array();
  std::string system = r.system;
  for (const auto& m : r.messages) {
    if (fold_into_system(m, system)) continue;
    Tree content = Tree::array();
    for (const auto& part : m.parts) {
      if (const auto* t = std::get_if<Text>(&part)) {
        content.push_back({{"type", "text"}, {"text", t->value}});
      } else if (const auto* c = std::get_if<ToolCall>(&part)) {
        content.push_back({{"type", "function_call"}, {"id", c->id}, {"name", c->name}, {"arguments", tool_input(*c)}});
      } else if (const auto* res = std::get_if<ToolResult>(&part)) {
        content.push_back({{"type", "function_result"},
                           {"call_id", res->tool_use_id},
                           {"name", call_name(r.messages, res->tool_use_id)},
                           {"result", res->content}});
      } else if (const auto* img = std::get_if<Image>(&part)) {
        content.push_back(
            {{"type", "image"}, {"mime_type", img->mime}, {"data", img->data ? *img->data : std::string()}});
      } else if (const auto* ref = std::get_if<Refusal>(&part)) {
        content.push_back({{"type", "text"}, {"text", ref->text}});
      } else if (!std::holds_alternative<Thought>(part) && !std::holds_alternative<Thinking>(part)) {
        unsupported(part, "google.interactions");
      }
    }
    if (content.empty()) continue;
    input.push_back({{"role", m.role == Role::Assistant ? "model" : "user"}, {"content", content}});
  }
  body["input"] = std::move(input);
  if (!system.empty()) body["system_instruction"] = system;
  if (!r.tools.empty()) {
    Tree tools = Tree::array();
    for (const auto& t : r.tools)
      tools.push_back(
          {{"type", "function"}, {"name", t.name}, {"description", t.description}, {"parameters", t.parameters}});
    body["tools"] = std::move(tools);
  }
  Tree config = Tree::object();
  if (r.max_output_tokens) config["max_output_tokens"] = *r.max_output_tokens;
  if (r.temperature) config["temperature"] = *r.temperature;
  if (r.top_p) config["top_p"] = *r.top_p;
  if (auto level = gemini_level(r)) config["thinking_level"] = *level;
  // Thought summaries are this family's way of including thoughts.
  if (r.thinking_summaries && r.include_thoughts && *r.thinking_summaries != *r.include_thoughts)
    refuse("thinking_summaries and include_thoughts disagree");
  if (auto summaries = r.thinking_summaries ? r.thinking_summaries : r.include_thoughts)
    config["thinking_summaries"] = *summaries ? "auto" : "none";
  if (r.required_tool) config["tool_choice"] = {{"allowed_tools", {{"mode", "any"}, {"tools", {*r.required_tool}}}}};
  if (r.gemini_tool_choice) {
    const auto& c = *r.gemini_tool_choice;
    if (c.allowed_function_names.empty())
      config["tool_choice"] = gemini_mode_name(c.mode);
    else
      config["tool_choice"] = {
          {"allowed_tools", {{"mode", gemini_mode_name(c.mode)}, {"tools", c.allowed_function_names}}}};
  }
  if (!config.empty()) body["generation_config"] = std::move(config);
  if (!r.safety_settings.empty()) {
    Tree settings = Tree::array();
    for (const auto& s : r.safety_settings) {
      std::string category = lower(safety_category_name(s.category)).substr(std::string_view("harm_category_").size());
      settings.push_back({{"type", category}, {"threshold", lower(safety_threshold_name(s.threshold))}});
    }
    body["safety_settings"] = std::move(settings);
  }
  if (r.response_format) {
    Tree format = {{"type", "text"}, {"mime_type", "application/json"}};
    if (r.response_format->schema) format["schema"] = r.response_format->schema->root().tree();
    body["response_format"] = std::move(format);
  }
  if (r.service_tier) body["service_tier"] = *r.service_tier;
  if (r.previous_response_id) body["previous_interaction_id"] = *r.previous_response_id;
  if (r.store) body["store"] = *r.store;
  if (r.stream) body["stream"] = true;
  return {"/interactions", body.dump()};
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

EncodedRequest encode_request(std::string_view family, const FamilyRequest& request) {
  check_enumerations(request);
  refuse_foreign_options(family, request);
  try {
    if (family == "openai.chat") return encode_chat(request);
    if (family == "anthropic.messages") return encode_anthropic(request);
    if (family == "openai.responses") return encode_responses(request);
    if (family == "google.generate") return encode_generate(request);
    if (family == "google.interactions") return encode_interactions(request);
  } catch (const nlohmann::json::exception&) {
    // Only invalid UTF-8 in a string gets here (dump refuses it).
    refuse("request text is not valid UTF-8");
  }
  refuse("unknown provider family \"" + std::string(family) + "\"");
}

}  // namespace ovra::codecs
