#pragma once
// Portable chat records: conversations between nodes, tools and providers that
// do not depend on any provider's wire format.
#include <string>
#include <vector>

#include "engine/core/base/json.h"
#include "engine/core/base/record_list.h"

namespace tarvello {

struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // JSON text, an object when it travels to a provider
};

struct ChatMessage {
  std::string role;
  std::string content;
  RecordList<ToolCall> tool_calls;
  std::string tool_call_id;
  std::string tool_name;
  std::string tool_status;  // empty or "succeeded" count as success
  bool tool_retryable = false;
  bool tool_effect_uncertain = false;
  std::vector<std::string> image_urls;  // data URLs
  std::string reasoning;
  json reasoning_details = json::array();
};

struct ChatTool {
  std::string name;
  std::string description;
  json parameters;
};

struct GeneratedArtifact {
  std::string kind;
  std::string mime_type;
  std::string base64_data;
  std::string url;
  std::string file_id;
  json metadata = json::object();
};

}  // namespace tarvello
