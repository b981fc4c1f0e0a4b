#pragma once
// Reading JSON text (and the CBOR the stores write) into the engine's JSON
// value. An object's members are appended as they are read and checked for
// repeated names once the object is complete, so a wide object costs what its
// text does: the ordered map's own lookup by name is a scan of every member
// before it. A name given twice keeps its first place and its last value, as
// the library's own parser does.
//
// The nesting limit is checked as the text is read, so a hostile text never
// builds a value deeper than the limit, and a value that passes can be
// walked, written and freed without a deep recursion.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "engine/core/base/json.h"

namespace tarvello {

// A text nested deeper than the reader's limit. Readers turn it into their
// own error, which names what was read.
class JsonTooDeep : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// No nesting limit: for texts the engine wrote or bounded itself.
inline constexpr std::size_t kAnyDepth = std::numeric_limits<std::size_t>::max();

// Parses text as one JSON value whose containers nest at most max_depth
// levels (the root container is level 1). Throws JsonTooDeep for deeper
// nesting and json::parse_error for a text that is not JSON, whichever comes
// first in the text.
json parse_json(std::string_view text, std::size_t max_depth = kAnyDepth);

// Reads one CBOR item; throws json::exception when bytes are not one.
json parse_cbor(const std::vector<std::uint8_t>& bytes);

}  // namespace tarvello
