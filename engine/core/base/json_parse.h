#pragma once
// Reading JSON text from outside the engine (peers' messages, stored
// records) under a nesting limit. The limit is checked as the text is read,
// so a hostile text never builds a value deeper than the limit, and a value
// that passes can be walked, written and freed without a deep recursion.
#include <cstddef>
#include <stdexcept>
#include <string_view>

#include "engine/core/base/json.h"

namespace tarvello {

// A text nested deeper than the reader's limit. Readers turn it into their
// own error, which names what was read.
class JsonTooDeep : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses text as one JSON value whose containers nest at most max_depth
// levels (the root container is level 1). Throws JsonTooDeep for deeper
// nesting and json::parse_error for a text that is not JSON, whichever comes
// first in the text.
json parse_json(std::string_view text, std::size_t max_depth);

}  // namespace tarvello
