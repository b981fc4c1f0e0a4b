#pragma once
// The canonical text of records with ids: object keys sorted by their UTF-8
// bytes, no whitespace, strings as UTF-8 (checked) with only the escapes JSON
// requires, integers as integers, doubles in their shortest round-trip form.
// One value has exactly one canonical text, so its SHA-256 names it. The form
// is written down in docs/programs.md.
#include <cstddef>
#include <string>
#include <string_view>

#include "engine/core/json.h"

namespace tarvello::canonical {

// Deeper values are refused: records are shallow, and the writer recurses.
inline constexpr std::size_t kMaxDepth = 256;

// Throws std::invalid_argument for text that is not valid UTF-8, for a
// non-finite number, and for a value nested deeper than kMaxDepth.
std::string write(const json& value);

// Lowercase hexadecimal SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

// "sha256:" followed by sha256_hex of the canonical text of the value.
std::string digest(const json& value);

bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace tarvello::canonical
