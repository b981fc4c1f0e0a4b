#pragma once
// Reading the canonical text of a program record back: canonical JSON, a
// known format tag, ids that match their content, and nothing the record
// does not hold.
#include <string>
#include <string_view>

#include "engine/core/base/json.h"

namespace tarvello::program {

// Parses the text as one JSON object in the canonical form (no whitespace,
// members in order, see canonical_json.h) whose "format" is `format`;
// anything else is std::invalid_argument naming the record.
json parse_record_text(std::string_view text, const char* format);

// std::invalid_argument unless the parsed record writes back exactly `text`:
// a member the record does not read, at any depth, is refused rather than
// dropped. `written` is the record's serialize_canonical().
void expect_written_back(std::string_view text, const std::string& written, const char* format);

// std::invalid_argument unless `stored` equals `computed`.
void expect_same(const std::string& stored, const std::string& computed, const char* record, const char* what);

}  // namespace tarvello::program
