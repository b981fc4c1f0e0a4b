// Encoding of "google.generate" requests.
#include <cctype>
#include <string>

#include "sdk/codecs/family_encode_internal.h"
#include "sdk/core/text.h"

namespace ovra::codecs::detail {
namespace {

// The name is joined unescaped into the URL path by encode_generate, so a character that could
// change the path ends the request: "a/b" and "a:b" are refused, "m-1.5_x" passes.
void check_model_path(const std::string& model) {
  // The loop variable is unsigned because std::isalnum is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  for (unsigned char c : model)
    if (!std::isalnum(c) && c != '.' && c != '-' && c != '_') refuse("the model name cannot be put in a request path");
}

// Only the native form of a model turn may be sent under the native-only
// history mode: a turn that came from another family (or was rebuilt) is
// refused rather than sent in portable form.
void check_native_history(const FamilyRequest& r, NativeContext::Family family) {
  // An unset mode and every mode other than NativeOnly leave the history unchecked; turns without
  // native items are then rebuilt from their parts.
  if (!r.history_mode || *r.history_mode != gemini::HistoryMode::NativeOnly) return;
  for (const auto& m : r.messages)
    if (m.role == Role::Assistant && !native_items(m, family))
      refuse("gemini_history_mode NativeOnly: the history holds a model turn without its native context");
}

}  // namespace

// All the checks come before the body is built, so a refused request never gets as far as an
// encoded form.
EncodedRequest encode_generate(const FamilyRequest& r) {
  check_model_path(r.model);
  check_native_history(r, NativeContext::Family::Gemini);
  one_tool_choice(r, r.gemini_tool_choice.has_value(), "gemini_tool_choice");
  Tree body = Tree::object();
  // A copy, because r is const and folded_turns appends the system and developer messages to it.
  // It may be read only after the turns are built, or that text would be missing from
  // systemInstruction.
  std::string system = r.system;
  Tree contents = folded_turns(
      r, system, TurnForm{"model", "parts", NativeContext::Family::Gemini}, [&](Tree& items, const MessagePart& part) {
        // Runs only for messages that have no native Gemini items. A part that pushes nothing
        // leaves items as it was, and folded_turns drops a turn whose items stay empty.
        if (const auto* t = std::get_if<Text>(&part)) {
          items.push_back({{"text", t->value}});
        } else if (const auto* c = std::get_if<ToolCall>(&part)) {
          items.push_back({{"functionCall", {{"id", c->id}, {"name", c->name}, {"args", tool_input(*c)}}}});
        } else if (const auto* res = std::get_if<ToolResult>(&part)) {
          // A tool result knows only the id of its call, so the function name is looked up in the
          // whole history. The text is wrapped as {"content": ...} because response takes an
          // object.
          items.push_back({{"functionResponse",
                            {{"id", res->tool_use_id},
                             {"name", call_name(r.messages, res->tool_use_id)},
                             {"response", {{"content", res->content}}}}}});
        } else if (const auto* img = std::get_if<Image>(&part)) {
          items.push_back({{"inlineData", {{"mimeType", img->mime}, {"data", image_data(*img)}}}});
        } else if (const auto* ref = std::get_if<Refusal>(&part)) {
          items.push_back({{"text", ref->text}});
        } else if (!std::holds_alternative<Thought>(part) && !std::holds_alternative<Thinking>(part)) {
          // Thought and Thinking parts are left out without an error; any other kind not handled
          // above, such as Reasoning, ends the request.
          unsupported(part, "google.generate");
        }
      });
  body["contents"] = std::move(contents);
  // The inner two pairs of braces make the object and the third makes the array around it, so
  // parts is a list with one text item.
  if (!system.empty()) body["systemInstruction"] = {{"parts", {{{"text", system}}}}};
  if (!r.tools.empty()) {
    Tree decls = Tree::array();
    // JSON Schema as written (what MCP servers publish: additionalProperties,
    // $defs and $ref, type lists), not the OpenAPI subset `parameters` takes.
    for (const auto& t : r.tools)
      decls.push_back({{"name", t.name}, {"description", t.description}, {"parametersJsonSchema", t.parameters}});
    body["tools"] = {{{"functionDeclarations", decls}}};
    // Mode ANY with a single allowed name forces a call to that tool.
    if (r.required_tool)
      body["toolConfig"] = {{"functionCallingConfig", {{"mode", "ANY"}, {"allowedFunctionNames", {*r.required_tool}}}}};
  }
  // This assignment would replace the toolConfig written for required_tool, which is why
  // one_tool_choice has to run first. Unlike that one, it is written even when the request has no
  // tools.
  if (r.gemini_tool_choice) {
    Tree calling = {{"mode", ascii_upper(gemini_mode_name(r.gemini_tool_choice->mode))}};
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
  // gemini_level gives the name in lower case, so "low" goes out as "LOW".
  if (auto level = gemini_level(r)) thinking["thinkingLevel"] = ascii_upper(*level);
  // Attached only when something was set, and before the check on config, so that a request with
  // thinking settings alone still gets its generationConfig.
  if (!thinking.empty()) config["thinkingConfig"] = std::move(thinking);
  if (!config.empty()) body["generationConfig"] = std::move(config);
  // Streaming is chosen by the path and not by a body member: model "m-1" gives
  // "/models/m-1:streamGenerateContent?alt=sse" when streaming and "/models/m-1:generateContent"
  // otherwise.
  std::string path = "/models/" + r.model + (r.stream ? ":streamGenerateContent?alt=sse" : ":generateContent");
  return {path, body.dump()};
}

}  // namespace ovra::codecs::detail
