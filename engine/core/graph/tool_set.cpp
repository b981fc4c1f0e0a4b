#include "engine/core/graph/tool_set.h"

#include <cctype>
#include <set>
#include <string>

namespace tarvello::graph {
namespace {

// The characters some vendor takes in a tool name: OpenAI and Anthropic take
// letters, digits, '_' and '-'; Gemini also '.' and ':'. A name with any
// other character (a space, most often), or none at all, is refused by every
// vendor, and only when the model is first called.
bool vendors_take(const std::string& name) {
  if (name.empty() || name.size() > 128) return false;
  for (unsigned char ch : name)
    if (!(std::isalnum(ch) && ch < 0x80) && ch != '_' && ch != '-' && ch != '.' && ch != ':') return false;
  return true;
}

}  // namespace

void ToolSet::check_names(const List& tools) {
  std::set<std::string> seen;
  for (const auto& tool : tools) {
    std::string name = tool->get_name();
    if (!vendors_take(name))
      throw std::invalid_argument("tool name '" + name +
                                  "' is one no model vendor takes: use letters, digits, '_' and '-' (at most 64 "
                                  "characters for every vendor)");
    // The model calls a tool by its name: a second tool of the same name
    // could never be called.
    if (!seen.insert(name).second)
      throw std::invalid_argument("two tools are named '" + name +
                                  "'; the model calls a tool by its name, so give each tool a name of its own");
  }
}

}  // namespace tarvello::graph
