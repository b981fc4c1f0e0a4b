// Encoding of "google.interactions" requests.
#include <cctype>
#include <string>

#include "sdk/codecs/family_encode_internal.h"

namespace ovra::codecs::detail {
namespace {

// The cast to unsigned char is needed because std::tolower is undefined for negative values.
std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The conversation as this API takes it: typed steps, not role turns. A
// message's text and images make one step of content (user_input for the
// user's, model_output for the model's); each tool call is a function_call
// step and each tool result a function_result step, in the order of the
// message's parts. System and developer text joins `system`.
Tree steps(const FamilyRequest& r, std::string& system) {
  Tree out = Tree::array();
  for (const auto& m : r.messages) {
    // A folded message has joined the system text already and must not become a step as well.
    if (fold_into_system(m, system)) continue;
    // Every role but Assistant is sent as user_input, so text beside a tool result in a Tool
    // message counts as the user's.
    const char* content_step = m.role == Role::Assistant ? "model_output" : "user_input";
    Tree content = Tree::array();
    // Closes the content gathered so far as one step. Running it before each call or result keeps
    // the order: text A, a call, text B becomes model_output [A], function_call, model_output [B].
    // With nothing gathered it adds no step.
    auto flush = [&] {
      if (content.empty()) return;
      out.push_back({{"type", content_step}, {"content", std::move(content)}});
      // The array was moved into the step, so a fresh one is needed before more content is pushed.
      content = Tree::array();
    };
    for (const auto& part : m.parts) {
      if (const auto* t = std::get_if<Text>(&part)) {
        content.push_back({{"type", "text"}, {"text", t->value}});
      } else if (const auto* ref = std::get_if<Refusal>(&part)) {
        content.push_back({{"type", "text"}, {"text", ref->text}});
      } else if (const auto* img = std::get_if<Image>(&part)) {
        content.push_back({{"type", "image"}, {"mime_type", img->mime}, {"data", image_data(*img)}});
      } else if (const auto* c = std::get_if<ToolCall>(&part)) {
        flush();
        // The arguments stay a JSON value here, whereas the chat and responses encoders send them
        // as JSON text.
        out.push_back({{"type", "function_call"}, {"id", c->id}, {"name", c->name}, {"arguments", tool_input(*c)}});
      } else if (const auto* res = std::get_if<ToolResult>(&part)) {
        flush();
        Tree result = {{"type", "function_result"},
                       {"call_id", res->tool_use_id},
                       {"name", call_name(r.messages, res->tool_use_id)},
                       {"result", res->content}};
        // Written only for a failed call; a missing is_error stands for success.
        if (res->is_error) result["is_error"] = true;
        out.push_back(std::move(result));
      } else if (!std::holds_alternative<Thought>(part) && !std::holds_alternative<Thinking>(part)) {
        unsupported(part, "google.interactions");
      }
    }
    // Sends the content after the last call or result, or the whole message when it has neither.
    flush();
  }
  return out;
}

}  // namespace

// One fixed path serves all requests: the model and the stream switch travel in the body. An unset
// history mode does not equal NativeOnly and passes the first check.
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
  // A copy that steps() extends with the system and developer messages, so system_instruction has
  // to be written after the input is built.
  std::string system = r.system;
  Tree input = steps(r, system);
  body["input"] = std::move(input);
  if (!system.empty()) body["system_instruction"] = system;
  if (!r.tools.empty()) {
    body["tools"] = function_tools(r.tools);
  }
  Tree config = Tree::object();
  if (r.max_output_tokens) config["max_output_tokens"] = *r.max_output_tokens;
  if (r.temperature) config["temperature"] = *r.temperature;
  if (r.top_p) config["top_p"] = *r.top_p;
  // The level goes out in lower case just as gemini_level returns it.
  if (auto level = gemini_level(r)) config["thinking_level"] = *level;
  // Thought summaries are this family's way of including thoughts.
  if (r.thinking_summaries && r.include_thoughts && *r.thinking_summaries != *r.include_thoughts)
    refuse("thinking_summaries and include_thoughts disagree");
  // Either setting is enough, and the check above makes them equal when both are set. True becomes
  // "auto", false becomes "none", and with neither set the member is left out.
  if (auto summaries = r.thinking_summaries ? r.thinking_summaries : r.include_thoughts)
    config["thinking_summaries"] = *summaries ? "auto" : "none";
  if (r.required_tool) config["tool_choice"] = {{"allowed_tools", {{"mode", "any"}, {"tools", {*r.required_tool}}}}};
  // Would overwrite the tool_choice of required_tool; one_tool_choice has ruled out having both.
  if (r.gemini_tool_choice) {
    const auto& c = *r.gemini_tool_choice;
    // Without names the choice is the bare mode string; with names it is an allowed_tools object
    // holding the mode and the list.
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
      // The category loses its 14-character prefix after lowering: "HARM_CATEGORY_HARASSMENT"
      // becomes "harassment". A name shorter than the prefix would make substr throw. The
      // threshold keeps its full name, only in lower case.
      std::string category = lower(safety_category_name(s.category)).substr(std::string_view("harm_category_").size());
      settings.push_back({{"type", category}, {"threshold", lower(safety_threshold_name(s.threshold))}});
    }
    body["safety_settings"] = std::move(settings);
  }
  if (r.response_format) {
    Tree format = {{"type", "text"}, {"mime_type", "application/json"}};
    // Without a schema the format still asks for JSON, but for no particular shape.
    if (r.response_format->schema) format["schema"] = r.response_format->schema->root().tree();
    body["response_format"] = std::move(format);
  }
  if (r.service_tier) body["service_tier"] = *r.service_tier;
  if (r.previous_response_id) body["previous_interaction_id"] = *r.previous_response_id;
  if (r.store) body["store"] = *r.store;
  // Sent only when streaming; a request that does not stream has no such member.
  if (r.stream) body["stream"] = true;
  return {"/interactions", body.dump()};
}

}  // namespace ovra::codecs::detail
