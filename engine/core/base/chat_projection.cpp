/*
 * Maps portable messages to typed ones and back. Going in, reasoning is refused first, then the
 * role decides the shape: a tool message becomes a single result part, any other a run of text,
 * image and call parts in that order. Coming back, parts are folded into the flat fields, so their
 * relative order across kinds is lost. A projected message with thinking text carries reasoning,
 * and portable_message refuses it until that is cleared.
 */
#include "engine/core/base/chat_projection.h"

#include <stdexcept>
#include <string_view>
#include <variant>

#include "sdk/core/image.h"
#include "sdk/core/limits.h"

namespace tarvello {
namespace {

ovra::Role role_from_text(const std::string& role) {
  if (role == "system") return ovra::Role::System;
  if (role == "developer") return ovra::Role::Developer;
  if (role == "user") return ovra::Role::User;
  if (role == "assistant") return ovra::Role::Assistant;
  if (role == "tool") return ovra::Role::Tool;
  throw std::invalid_argument("Invalid portable message role");
}

const char* role_text(ovra::Role role) {
  switch (role) {
    case ovra::Role::System: return "system";
    case ovra::Role::Developer: return "developer";
    case ovra::Role::User: return "user";
    case ovra::Role::Assistant: return "assistant";
    case ovra::Role::Tool: return "tool";
  }
  // Reached when role holds a value outside the listed enumerators; the switch has no default.
  throw std::invalid_argument("Invalid typed message role");
}

// Splits the URL at the first marker. For "data:image/png;base64,AAAA" the marker is at 14, so the
// mime is the 9 characters from 5 and the data starts at 22. The data stays base64 text, and
// valid_image judges the result.
ovra::Image inline_image(const std::string& url) {
  constexpr std::string_view kScheme = "data:";
  constexpr std::string_view kMarker = ";base64,";
  auto marker = url.find(kMarker);
  if (marker == std::string::npos || url.compare(0, kScheme.size(), kScheme) != 0 || marker < kScheme.size())
    throw std::invalid_argument("Portable images require admitted inline base64, not URL fetching");
  ovra::Image image;
  image.mime = url.substr(kScheme.size(), marker - kScheme.size());
  image.data = std::make_shared<const std::string>(url.substr(marker + kMarker.size()));
  image.detail = ovra::ImageDetail::Auto;
  if (!ovra::valid_image(image, ovra::kImageSizeLimit)) throw std::invalid_argument("Invalid portable inline image");
  return image;
}

// The text must parse within kJsonLimits and have an object at its root, so [1] is refused
// although it is valid JSON. The parsed document is moved into shared ownership.
ovra::ToolCall admitted_call(const ToolCall& call) {
  auto parsed = ovra::json::parse(call.arguments, ovra::kJsonLimits);
  auto* doc = std::get_if<ovra::json::Document>(&parsed);
  if (!doc || !doc->root().is_object())
    throw std::invalid_argument("Portable tool call requires admitted object arguments");
  ovra::ToolCall out;
  out.id = call.id;
  out.name = call.name;
  out.kind = ovra::ToolCallKind::ClientExecuted;
  out.input = ovra::json::share(std::move(*doc));
  return out;
}

}  // namespace

ovra::Message portable_message(const ChatMessage& m) {
  if (!m.reasoning.empty() || !m.reasoning_details.empty())
    throw std::invalid_argument("Portable projection cannot import native reasoning authority");
  ovra::Message out;
  out.role = role_from_text(m.role);
  if (out.role == ovra::Role::Tool) {
    if (!m.tool_calls.empty() || !m.image_urls.empty())
      throw std::invalid_argument("Portable tool result cannot contain calls or images");
    ovra::ToolResult result;
    result.tool_use_id = m.tool_call_id;
    result.content = m.content;
    // An empty status or "succeeded" is a success; any other text, such as "timeout", marks an
    // error. The flag cannot hold that text, so the host metadata below carries it for
    // project_message to restore.
    result.is_error = !(m.tool_status.empty() || m.tool_status == "succeeded");
    result.host = ovra::ToolResultHostMetadata{m.tool_name, m.tool_status, m.tool_retryable, m.tool_effect_uncertain};
    out.parts.emplace_back(std::move(result));
    return out;
  }
  // Empty content adds no part, so an assistant message that only makes calls holds just its call
  // parts.
  if (!m.content.empty()) out.parts.emplace_back(ovra::Text{m.content});
  for (const auto& url : m.image_urls) out.parts.emplace_back(inline_image(url));
  for (const auto& call : m.tool_calls) out.parts.emplace_back(admitted_call(call));
  return out;
}

ChatMessage project_message(const ovra::Message& p) {
  ChatMessage out;
  out.role = role_text(p.role);
  for (const auto& part : p.parts) {
    const auto* call = std::get_if<ovra::ToolCall>(&part);
    // Calls of another kind, or without an object as input, are dropped. The input is dumped back
    // to text, so spacing may differ from the original arguments.
    if (call && call->kind == ovra::ToolCallKind::ClientExecuted && call->input && call->input->root().is_object())
      out.tool_calls.push_back(ToolCall{call->id, call->name, call->input->root().dump()});
  }
  for (const auto& part : p.parts) {
    if (const auto* text = std::get_if<ovra::Text>(&part)) {
      out.content += text->value;
    } else if (const auto* thinking = std::get_if<ovra::Thinking>(&part)) {
      out.reasoning += thinking->text;
    } else if (const auto* result = std::get_if<ovra::ToolResult>(&part)) {
      // With several results in one message the last id wins, while their contents are joined
      // without a separator.
      out.tool_call_id = result->tool_use_id;
      out.content += result->content;
      out.tool_status = result->is_error ? "failed" : "succeeded";
      // Host metadata overrides the status derived from is_error, even with an empty one, so the
      // original wording comes back.
      if (result->host) {
        out.tool_name = result->host->name;
        out.tool_status = result->host->status;
        out.tool_retryable = result->host->retryable;
        out.tool_effect_uncertain = result->host->effect_uncertain;
      }
    } else if (const auto* image = std::get_if<ovra::Image>(&part)) {
      if (image->data) out.image_urls.push_back("data:" + image->mime + ";base64," + *image->data);
    }
  }
  return out;
}

}  // namespace tarvello
