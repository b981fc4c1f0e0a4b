// Encoding of "anthropic.messages" requests.
#include <string>

#include "sdk/codecs/family_encode_internal.h"

namespace ovra::codecs::detail {
namespace {

// The tool choice: the required tool, or the family's own choice; parallel
// tool use is a member of it. Null when nothing was asked.
Tree messages_tool_choice(const FamilyRequest& r) {
  // Must come before the assignments below: once it passes, at most one of the two sources is set,
  // so neither can overwrite the other.
  one_tool_choice(r, r.messages_tool_choice.has_value(), "messages_tool_choice");
  // A default Tree is null, and it stays so until a choice is made; the caller then leaves
  // "tool_choice" out.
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
    // A name given with another mode would have no place in the output, so it is refused instead
    // of ignored.
    if (c.mode != messages::ToolChoiceMode::Tool && !c.name.empty())
      refuse("messages_tool_choice names a tool only in mode Tool");
    // Once set, the value is written even when false. Mode None is refused because the member is
    // not accepted beside it.
    if (c.disable_parallel_tool_use) {
      if (c.mode == messages::ToolChoiceMode::None)
        refuse("messages_tool_choice mode None_ takes no disable_parallel_tool_use");
      choice["disable_parallel_tool_use"] = *c.disable_parallel_tool_use;
    }
  }
  // The option has the opposite sense of the wire member, hence the negation, and it counts only
  // when tools are sent. With tools, parallel_tool_calls false and no other choice, the result is
  // {"type": "auto", "disable_parallel_tool_use": true}.
  if (r.parallel_tool_calls && !r.tools.empty()) {
    bool disable = !*r.parallel_tool_calls;
    // The member needs a choice object to sit in, so auto is filled in when nothing was chosen.
    if (choice.is_null()) choice = {{"type", "auto"}};
    if (choice["type"] == "none") refuse("parallel_tool_calls has no meaning with tool choice none");
    // Both options may state the same thing; only a contradiction is refused.
    if (choice.contains("disable_parallel_tool_use") && choice["disable_parallel_tool_use"] != disable)
      refuse("parallel_tool_calls and messages_tool_choice.disable_parallel_tool_use disagree");
    choice["disable_parallel_tool_use"] = disable;
  }
  return choice;
}

// Manual thinking has a token budget; adaptive and disabled thinking have none.
void messages_thinking(Tree& body, const FamilyRequest& r) {
  if (!r.thinking_mode && !r.thinking_budget) return;
  // A budget given without a mode means Manual. Manual returns from inside the switch, while the
  // other modes break out to the check below, which refuses a budget set beside them.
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

}  // namespace

EncodedRequest encode_anthropic(const FamilyRequest& r) {
  Tree body = Tree::object();
  body["model"] = r.model;
  // This member is written on every request, with 1024 when the caller gave no limit.
  body["max_tokens"] = r.max_output_tokens.value_or(1024);
  // A working copy, because folded_turns is handed this string along with the messages. It goes
  // into the body only after that call, when its text is final.
  std::string system = r.system;
  // The lambda turns one part into one content block and appends it to the items it is given; the
  // order of the calls is the order of the blocks.
  Tree messages = folded_turns(
      r, system, TurnForm{"assistant", "content", NativeContext::Family::Messages},
      [&](Tree& items, const MessagePart& part) {
        if (const auto* t = std::get_if<Text>(&part)) {
          items.push_back({{"type", "text"}, {"text", t->value}});
        } else if (const auto* c = std::get_if<ToolCall>(&part)) {
          items.push_back({{"type", "tool_use"}, {"id", c->id}, {"name", c->name}, {"input", tool_input(*c)}});
        } else if (const auto* res = std::get_if<ToolResult>(&part)) {
          items.push_back({{"type", "tool_result"},
                           {"tool_use_id", res->tool_use_id},
                           {"content", res->content},
                           {"is_error", res->is_error}});
        } else if (const auto* th = std::get_if<Thinking>(&part)) {
          // The signature is written only when the part has one, never as null or an empty string
          // in its place.
          Tree b = {{"type", "thinking"}, {"thinking", th->text}};
          if (th->signature) b["signature"] = *th->signature;
          items.push_back(std::move(b));
        } else if (const auto* rt = std::get_if<RedactedThinking>(&part)) {
          items.push_back({{"type", "redacted_thinking"}, {"data", rt->data}});
        } else if (const auto* img = std::get_if<Image>(&part)) {
          items.push_back({{"type", "image"},
                           {"source", {{"type", "base64"}, {"media_type", img->mime}, {"data", image_data(*img)}}}});
        } else if (const auto* ref = std::get_if<Refusal>(&part)) {
          // A refusal goes back as an ordinary text block, so its words are kept but not its kind.
          items.push_back({{"type", "text"}, {"text", ref->text}});
        } else {
          // A kind with no branch above, an InvalidToolCall for one, refuses the whole request.
          unsupported(part, "anthropic.messages");
        }
      });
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
  // Effort and format share one "output_config" member, so they are gathered here first; if
  // neither is set, the member is left out.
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
    // Both halves matter: the kind must be JsonSchema, and the schema must be present because it
    // is dereferenced just below.
    if (f.kind != ResponseFormat::Kind::JsonSchema || !f.schema)
      refuse("anthropic.messages takes only a JSON schema response format (kind JsonSchema with a schema)");
    output["format"] = {{"type", "json_schema"}, {"schema", f.schema->root().tree()}};
  }
  if (!output.empty()) body["output_config"] = std::move(output);
  if (r.cache_control) {
    Tree cache = {{"type", "ephemeral"}};
    // With no ttl set, the member is left out and only the type is sent.
    if (r.cache_control->ttl) cache["ttl"] = *r.cache_control->ttl == messages::CacheTtl::OneHour ? "1h" : "5m";
    body["cache_control"] = std::move(cache);
  }
  routing(body, r);
  if (r.stream) body["stream"] = true;
  // dump throws on text that is not valid UTF-8; encode_request catches that and reports it as a
  // refusal.
  return {"/messages", body.dump()};
}

}  // namespace ovra::codecs::detail
