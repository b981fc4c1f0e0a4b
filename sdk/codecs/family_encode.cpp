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
      } else if (!std::holds_alternative<Thinking>(part) && !std::holds_alternative<Reasoning>(part)) {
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
  if (r.routing) {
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
  if (r.stream) {
    body["stream"] = true;
    body["stream_options"] = {{"include_usage", true}};
  }
  return {"/chat/completions", body.dump()};
}

// --- anthropic.messages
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
    if (r.required_tool) body["tool_choice"] = {{"type", "tool"}, {"name", *r.required_tool}};
  }
  common_sampling(body, r);
  if (r.service_tier) body["service_tier"] = *r.service_tier;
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
  if (r.reasoning_effort) body["reasoning"] = {{"effort", *r.reasoning_effort}};
  if (r.service_tier) body["service_tier"] = *r.service_tier;
  if (r.store) body["store"] = *r.store;
  if (r.previous_response_id) body["previous_response_id"] = *r.previous_response_id;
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
  Tree config = Tree::object();
  if (r.max_output_tokens) config["maxOutputTokens"] = *r.max_output_tokens;
  if (r.temperature) config["temperature"] = *r.temperature;
  if (r.top_p) config["topP"] = *r.top_p;
  if (r.response_format) {
    config["responseMimeType"] = "application/json";
    if (r.response_format->schema) config["responseSchema"] = r.response_format->schema->root().tree();
  }
  if (!config.empty()) body["generationConfig"] = std::move(config);
  std::string path = "/models/" + r.model + (r.stream ? ":streamGenerateContent?alt=sse" : ":generateContent");
  return {path, body.dump()};
}

EncodedRequest encode_interactions(const FamilyRequest& r) {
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
  if (!config.empty()) body["generation_config"] = std::move(config);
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
