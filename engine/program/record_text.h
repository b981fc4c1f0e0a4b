#pragma once
// Reading the canonical text of a program record back: strict JSON, a known
// format tag, and ids that match their content.
#include <string>
#include <string_view>

#include "engine/core/base/json.h"

namespace tarvello::program {

// Parses the text as one JSON object whose "format" is `format`; anything else
// is std::invalid_argument naming the record.
json parse_record_text(std::string_view text, const char* format);

// std::invalid_argument unless `stored` equals `computed`.
void expect_same(const std::string& stored, const std::string& computed, const char* record, const char* what);

}  // namespace tarvello::program
