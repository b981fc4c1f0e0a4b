/*
 * Moves JSON between Python and the SDK as text, so neither side holds references into the other's
 * data. Inbound values become the engine's JSON type first and are checked there before printing;
 * outbound text goes to Python's json.loads.
 */
#include "module/sdk_json.h"

#include <cmath>
#include <string>
#include <vector>

#include "module/common.h"
#include "module/json_conversion.h"
#include "sdk/core/limits.h"

namespace py = pybind11;

namespace tarvello::pybind {
namespace {

// NaN and the infinities have no JSON text: printed, they would become null,
// a value the caller never gave.
bool holds_non_finite(const json& value) {
  // An explicit stack instead of recursion, so deep nesting uses heap rather than call stack.
  std::vector<const json*> pending{&value};
  while (!pending.empty()) {
    const json* v = pending.back();
    pending.pop_back();
    if (v->is_number_float() && !std::isfinite(v->get<double>())) return true;
    if (v->is_structured())
      for (const auto& item : *v) pending.push_back(&item);
  }
  return false;
}

}  // namespace

ovra::json::DocumentPtr sdk_json_from_python(py::handle value) {
  if (value.is_none()) return nullptr;
  std::string text;
  {
    // The engine's tree lives only in this block, so it is freed before the parse builds another.
    json engine_value = python_to_json(value);
    if (holds_non_finite(engine_value)) throw py::value_error("Invalid or oversized SDK JSON data");
    try {
      // Non-ASCII characters stay as UTF-8: an e with an acute accent takes two bytes of the size
      // limit, not a six-byte escape.
      text = engine_value.dump(-1, ' ', false, json::error_handler_t::strict);
    } catch (const nlohmann::json::exception&) {
      // A string that is not UTF-8 (stored from bytes) cannot be JSON text.
      throw py::value_error("Invalid or oversized SDK JSON data");
    }
  }
  auto parsed = ovra::json::parse(text, ovra::kJsonLimits);
  text = std::string();
  auto* doc = std::get_if<ovra::json::Document>(&parsed);
  if (!doc) throw py::value_error("Invalid or oversized SDK JSON data");
  return ovra::json::share(std::move(*doc));
}

py::object sdk_json_to_python(const ovra::json::DocumentPtr& document) {
  if (!document) return py::none();
  py::object loads = py::module_::import("json").attr("loads");
  std::string text = document->root().dump();
  py::str decoded =
      py::reinterpret_steal<py::str>(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
  // A failed decode leaves a null handle and a pending Python error, which must be thrown before
  // loads is called.
  if (!decoded) throw py::error_already_set();
  return loads(decoded);
}

}  // namespace tarvello::pybind
