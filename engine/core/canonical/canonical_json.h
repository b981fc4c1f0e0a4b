#pragma once
// The canonical text of records with ids: object keys sorted by the bytes of
// their UTF-8 names, no whitespace, strings as UTF-8 (checked) with only the
// escapes JSON requires, integers in decimal, doubles in their shortest
// round-trip form. It is what Python's json.dumps(value, sort_keys=True,
// separators=(",", ":"), ensure_ascii=False) gives. One value has exactly one
// canonical text, so its SHA-256 names it.
//
// Everything here throws std::invalid_argument for a refused value or text.
#include <cstddef>
#include <string>
#include <string_view>

#include "engine/core/json.h"

namespace tarvello::canonical {

// Deepest nesting write() and read() accept; the writer recurses.
inline constexpr std::size_t kMaxDepth = 1100;

// Refuses text that is not UTF-8, NaN and infinities, and deeper nesting.
std::string write(const json& value);

// A text that must be canonical: one JSON value, byte for byte what write()
// gives for the value it holds.
json read(std::string_view text);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view text) noexcept;

// 64 lowercase hexadecimal digits of the SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

// "sha256:" followed by sha256_hex(bytes).
std::string digest(std::string_view bytes);

// digest(write(value)).
std::string digest_of(const json& value);

}  // namespace tarvello::canonical
