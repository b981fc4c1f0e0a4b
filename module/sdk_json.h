#pragma once
// The crossing between Python values and the SDK's immutable JSON documents:
// text based, under the SDK's limits (1 MiB of text, nesting depth 64).
#include <pybind11/pybind11.h>

#include "sdk/json/document.h"

namespace tarvello::pybind {

// None gives an empty pointer; anything else goes through the engine JSON
// conversion, is printed and re-parsed by the SDK. A refused text raises
// ValueError "Invalid or oversized SDK JSON data".
ovra::json::DocumentPtr sdk_json_from_python(pybind11::handle value);

// An empty pointer, or a document whose root is null, gives None; otherwise
// the document's text read back by Python's json module.
pybind11::object sdk_json_to_python(const ovra::json::DocumentPtr& document);

}  // namespace tarvello::pybind
