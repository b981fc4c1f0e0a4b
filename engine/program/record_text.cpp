#include "engine/program/record_text.h"

#include <stdexcept>

#include "engine/core/canonical/canonical_json.h"

namespace tarvello::program {

json parse_record_text(std::string_view text, const char* format) {
  if (!canonical::is_utf8(text)) throw std::invalid_argument(std::string(format) + ": text is not valid UTF-8");
  json value;
  try {
    value = json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    throw std::invalid_argument(std::string(format) + ": not JSON: " + e.what());
  }
  if (!value.is_object()) throw std::invalid_argument(std::string(format) + ": expected a JSON object");
  auto it = value.find("format");
  if (it == value.end() || !it->is_string() || it->get<std::string>() != format)
    throw std::invalid_argument(std::string("not a ") + format + " record");
  return value;
}

void expect_same(const std::string& stored, const std::string& computed, const char* record, const char* what) {
  if (stored != computed)
    throw std::invalid_argument(std::string(record) + ": " + what + " does not match the content");
}

}  // namespace tarvello::program
