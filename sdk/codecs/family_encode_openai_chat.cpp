// Encoding of "openai.chat" requests.
#include <string>

#include "sdk/codecs/family_encode_internal.h"

namespace ovra::codecs::detail {

namespace {

// The system text and the messages, a tool result as a message of its own.
Tree chat_messages(const FamilyRequest& r) {
  // System and developer messages of the history are not folded here; they keep their place in the
  // list, and only r.system goes in front.
  Tree messages = Tree::array();
  if (!r.system.empty()) messages.push_back({{"role", "system"}, {"content", r.system}});
  for (const auto& m : r.messages) {
    Tree content = Tree::array();
    // Text and calls are gathered apart because one message carries both, in content and in
    // tool_calls.
    Tree calls = Tree::array();
    // Stays true until an image is met; a message without images sends its content as one string
    // instead of a list of parts.
    bool plain = true;
    for (const auto& part : m.parts) {
      if (const auto* t = std::get_if<Text>(&part)) {
        content.push_back({{"type", "text"}, {"text", t->value}});
      } else if (const auto* img = std::get_if<Image>(&part)) {
        plain = false;
        content.push_back({{"type", "image_url"}, {"image_url", {{"url", data_url(*img)}}}});
      } else if (const auto* c = std::get_if<ToolCall>(&part)) {
        // This API takes the arguments as JSON text, hence the dump() of the input.
        calls.push_back({{"id", c->id},
                         {"type", "function"},
                         {"function", {{"name", c->name}, {"arguments", tool_input(*c).dump()}}}});
      } else if (const auto* res = std::get_if<ToolResult>(&part)) {
        // Pushed at once, ahead of the rest of its own message: a message with text "next" and a
        // tool result gives the tool message first and "next" after it. That keeps results
        // directly behind the assistant message that made the calls, as the API requires.
        messages.push_back({{"role", "tool"}, {"tool_call_id", res->tool_use_id}, {"content", res->content}});
      } else if (const auto* ref = std::get_if<Refusal>(&part)) {
        content.push_back({{"type", "text"}, {"text", ref->text}});
      } else if (!std::holds_alternative<Thinking>(part) && !std::holds_alternative<Reasoning>(part) &&
                 !std::holds_alternative<RedactedThinking>(part)) {
        // Thinking is the model's own; it is not sent back as content.
        unsupported(part, "openai.chat");
      }
    }
    // A message that held only tool results or only thinking has nothing left to say, and an empty
    // message is not sent.
    if (content.empty() && calls.empty()) continue;
    // The "tool" role belongs to the results pushed above, so what remains of a Tool message goes
    // out as the user's.
    Tree msg = {{"role", role_name(m.role == Role::Tool ? Role::User : m.role, "openai.chat")}};
    // In plain form the list only tells whether there was text; the string itself comes from
    // text_of. A message with calls alone gets a null content.
    if (plain)
      msg["content"] = content.empty() ? Tree(nullptr) : Tree(text_of(m));
    else
      msg["content"] = content;
    if (!calls.empty()) msg["tool_calls"] = calls;
    messages.push_back(std::move(msg));
  }
  return messages;
}

}  // namespace

EncodedRequest encode_chat(const FamilyRequest& r) {
  Tree body = {{"model", r.model}, {"messages", chat_messages(r)}};
  // The tool choice and the parallel switch are written only beside a tool list, since they mean
  // nothing without one.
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
      // The API requires a name for the schema, so an unnamed format is called "response".
      Tree schema = {{"name", f.name.empty() ? std::string("response") : f.name}};
      if (!f.description.empty()) schema["description"] = f.description;
      if (f.schema) schema["schema"] = f.schema->root().tree();
      // Left out when unset, which leaves the choice to the server.
      if (f.strict) schema["strict"] = *f.strict;
      body["response_format"] = {{"type", "json_schema"}, {"json_schema", schema}};
    }
  }
  routing(body, r);
  if (r.verbosity) body["verbosity"] = verbosity_name(*r.verbosity);
  // The routing service's own members: its reasoning switch, its usage
  // accounting and its fallback models.
  if (r.chat_reasoning) {
    // Setting chat_reasoning is enough to send the member: with none of its options set it goes
    // out as an empty object.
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
    // A streamed answer carries no token usage unless asked; this option has it sent in a chunk at
    // the end.
    body["stream_options"] = {{"include_usage", true}};
  }
  return {"/chat/completions", body.dump()};
}

}  // namespace ovra::codecs::detail
