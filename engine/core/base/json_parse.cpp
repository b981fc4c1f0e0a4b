#include "engine/core/base/json_parse.h"

#include <string>

namespace tarvello {

json parse_json(std::string_view text, std::size_t max_depth) {
  // The parser reports a container's start with the number of containers
  // around it, so the container's own level is one more.
  json::parser_callback_t limit = [max_depth](int depth, json::parse_event_t event, json&) {
    bool opens = event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
    if (opens && static_cast<std::size_t>(depth) >= max_depth)
      throw JsonTooDeep("JSON text nests deeper than " + std::to_string(max_depth) + " levels");
    return true;
  };
  return json::parse(text.begin(), text.end(), limit);
}

}  // namespace tarvello
