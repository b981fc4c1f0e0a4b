// Encoding of "openai.responses" requests.
#include <string>
#include <vector>

#include "sdk/codecs/family_encode_internal.h"

namespace ovra::codecs::detail {
namespace {

// The messages as input items: each message's text and images in one item,
// with its tool calls, tool results and reasoning as items of their own.
Tree input_items(const FamilyRequest& r) {
  // System and developer messages stay items in their place here; encode_responses sends only
  // r.system as instructions.
  Tree input = Tree::array();
  for (const auto& m : r.messages) {
    // When the message holds this family's own items they replace its parts, which are then not
    // read at all. Otherwise the pointer is null and the message is rebuilt part by part.
    if (const Tree* items = native_items(m, NativeContext::Family::Responses)) {
      // Reasoning items (encrypted content included) go back as they came.
      for (const auto& item : *items) input.push_back(item);
      continue;
    }
    Tree content = Tree::array();
    bool assistant = m.role == Role::Assistant;
    // Closes the text and images gathered so far as one item. It runs before each call, result or
    // reasoning item, so that text A, a call, text B gives three items in that order; with nothing
    // gathered it adds none.
    auto flush = [&] {
      if (content.empty()) return;
      input.push_back(
          {{"role", role_name(m.role == Role::Tool ? Role::User : m.role, "openai.responses")}, {"content", content}});
      // The item took a copy, so without this reset the next flush would send the same content
      // again.
      content = Tree::array();
    };
    for (const auto& part : m.parts) {
      if (const auto* t = std::get_if<Text>(&part)) {
        // The API tells the model's earlier text (output_text) from text given to it (input_text),
        // so the type follows the role.
        content.push_back({{"type", assistant ? "output_text" : "input_text"}, {"text", t->value}});
      } else if (const auto* img = std::get_if<Image>(&part)) {
        content.push_back({{"type", "input_image"}, {"image_url", data_url(*img)}});
      } else if (const auto* c = std::get_if<ToolCall>(&part)) {
        flush();
        // The arguments go out as JSON text, not as an object.
        input.push_back(
            {{"type", "function_call"}, {"call_id", c->id}, {"name", c->name}, {"arguments", tool_input(*c).dump()}});
      } else if (const auto* res = std::get_if<ToolResult>(&part)) {
        flush();
        input.push_back({{"type", "function_call_output"}, {"call_id", res->tool_use_id}, {"output", res->content}});
      } else if (const auto* ref = std::get_if<Refusal>(&part)) {
        // In a model turn the refusal has a type of its own, {"type": "refusal", "refusal": ...};
        // in any other turn it is sent as plain input_text with the words under "text".
        content.push_back(
            {{"type", assistant ? "refusal" : "input_text"}, {assistant ? "refusal" : "text", ref->text}});
      } else if (const auto* reasoning = std::get_if<Reasoning>(&part)) {
        // Keeps the reasoning item behind the text that came before it in the message.
        flush();
        Tree summary = Tree::array();
        for (const auto& text : reasoning->summary) summary.push_back({{"type", "summary_text"}, {"text", text}});
        Tree item = {{"type", "reasoning"}, {"id", reasoning->id}, {"summary", std::move(summary)}};
        // Left out when absent rather than sent as null.
        if (reasoning->encrypted_content) item["encrypted_content"] = *reasoning->encrypted_content;
        input.push_back(std::move(item));
      } else if (!std::holds_alternative<Thinking>(part)) {
        // Only Thinking parts are dropped silently. Thought and RedactedThinking parts end up here
        // and refuse the request.
        unsupported(part, "openai.responses");
      }
    }
    // Without this last flush, content after the final call or result would be lost.
    flush();
  }
  return input;
}

// The names of the extra output a request asks to include.
Tree include_names(const std::vector<responses::Include>& items) {
  // Keeps the order and any repeats of the request.
  Tree include = Tree::array();
  for (auto item : items) {
    switch (item) {
      case responses::Include::ReasoningEncryptedContent: include.push_back("reasoning.encrypted_content"); break;
      case responses::Include::WebSearchSources: include.push_back("web_search_call.action.sources"); break;
      case responses::Include::FileSearchResults: include.push_back("file_search_call.results"); break;
      case responses::Include::MessageOutputTextLogprobs: include.push_back("message.output_text.logprobs"); break;
      case responses::Include::ComputerCallOutputImageUrl:
        include.push_back("computer_call_output.output.image_url");
        break;
      case responses::Include::CodeInterpreterCallOutputs: include.push_back("code_interpreter_call.outputs"); break;
      // Catches a number cast to the enumeration that matches no member. A new member needs a case
      // of its own above, or it is refused here.
      default: refuse("invalid responses_include value in the request");
    }
  }
  return include;
}

}  // namespace

// The input has to be an item list because calls, results and reasoning stand beside the messages
// in it, each linked to its call by call_id where it has one.
EncodedRequest encode_responses(const FamilyRequest& r) {
  Tree body = {{"model", r.model}, {"input", input_items(r)}};
  if (!r.system.empty()) body["instructions"] = r.system;
  if (!r.tools.empty()) {
    body["tools"] = function_tools(r.tools);
    // The name stands directly beside the type here, while the chat encoder nests it in a
    // "function" object.
    if (r.required_tool) body["tool_choice"] = {{"type", "function"}, {"name", *r.required_tool}};
    if (r.parallel_tool_calls) body["parallel_tool_calls"] = *r.parallel_tool_calls;
  }
  if (r.max_output_tokens) body["max_output_tokens"] = *r.max_output_tokens;
  common_sampling(body, r);
  // Both settings share one object, which is made only if at least one of them is set.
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
  // A list that is set but empty is still sent, as an empty array.
  if (r.responses_include) {
    body["include"] = include_names(*r.responses_include);
  }
  routing(body, r);
  if (r.response_format) {
    const auto& f = *r.response_format;
    // Here the name, schema and strict members sit directly in the format, without the json_schema
    // wrapper of the chat encoder. An unnamed format is called "response".
    Tree format = f.kind == ResponseFormat::Kind::JsonObject
                      ? Tree{{"type", "json_object"}}
                      : Tree{{"type", "json_schema"}, {"name", f.name.empty() ? "response" : f.name}};
    // A json_object format takes no schema and no strict switch, so both are skipped for it.
    if (f.kind == ResponseFormat::Kind::JsonSchema) {
      if (f.schema) format["schema"] = f.schema->root().tree();
      if (f.strict) format["strict"] = *f.strict;
    }
    body["text"] = {{"format", format}};
  }
  // Adds to the text object, or creates it when there is no response format. It has to follow the
  // format, whose assignment replaces the whole of body["text"].
  if (r.verbosity) body["text"]["verbosity"] = verbosity_name(*r.verbosity);
  if (r.stream) body["stream"] = true;
  return {"/responses", body.dump()};
}

}  // namespace ovra::codecs::detail
