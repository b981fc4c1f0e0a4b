#pragma once
// The engine's JSON value. Insertion order of object members survives, so a
// dict that crosses into the engine comes back in the order it went in.
#include <nlohmann/json.hpp>

namespace tarvello {
using json = nlohmann::ordered_json;

// Empties value's containers bottom-up by plain recursion, leaving value an
// empty container. nlohmann's destructor never recurses (deep input must not
// overflow the stack), so it allocates a stack for every container that still
// has members; freeing a small document that way costs several times what
// building it did. Containers nested deeper than kDepth are left to it.
inline void release_members(json& value, int depth = 0) noexcept {
  constexpr int kDepth = 48;
  if (depth >= kDepth) return;
  if (value.is_object()) {
    auto& members = static_cast<json::object_t::Container&>(value.get_ref<json::object_t&>());
    for (auto& member : members)
      if (member.second.is_structured()) release_members(member.second, depth + 1);
    members.clear();
  } else if (value.is_array()) {
    auto& elements = value.get_ref<json::array_t&>();
    for (json& element : elements)
      if (element.is_structured()) release_members(element, depth + 1);
    elements.clear();
  }
}
}  // namespace tarvello
