#pragma once
// The one canonical text of the engine's records with ids (context records,
// receipts, hook definitions, program records) and the one digest over it.
// A record's id is the digest of its canonical text, so two records are the
// same record exactly when their texts are byte for byte equal. The form is
// written down in docs/canonical-records.md; it is what Python's
// json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
// gives, so ids can be checked from outside the engine.
//
// Everything here throws std::invalid_argument for a refused value or text.
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "engine/core/base/json.h"

namespace tarvello::canonical {

// Deepest nesting write() and read() accept; the root container is level 1.
// Above the depth the JSON crossing lets in, so every value that reaches the
// engine from Python can be written.
inline constexpr std::size_t kMaxDepth = 1100;

// Object members sorted by the bytes of their UTF-8 names, no whitespace,
// strings as UTF-8 with only the escapes JSON requires, integers in decimal,
// doubles in the shortest form that reads back to the same double. Refuses
// strings that are not UTF-8, NaN and infinities, and deeper nesting than
// kMaxDepth.
std::string write(const json& value);
// The same, calling every_so_often after every thousand or so values written,
// which may throw to stop the writing: how a caller with a time limit holds a
// large value's write to it.
std::string write(const json& value, const std::function<void()>& every_so_often);

// Reads a text that must be canonical: one JSON value, valid UTF-8, within
// kMaxDepth, and byte for byte what write() gives for the value it holds
// (so whitespace, other member orders, duplicate names and other number
// spellings are refused).
json read(std::string_view text);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view text) noexcept;

// The longest start of text within max_bytes that splits no UTF-8 sequence:
// the one rule for cutting a long text short for a message.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) noexcept;

// 64 lowercase hexadecimal digits of the SHA-256 of the bytes (the SDK's,
// sdk/core/sha256.h, the one SHA-256 of the process).
std::string sha256_hex(std::string_view bytes);

// The same over the bytes of the parts one after another, without joining
// them first (callers put their own separators between the parts).
std::string sha256_hex(std::initializer_list<std::string_view> parts);

// "sha256:" followed by sha256_hex(bytes): the form of every id and digest.
std::string digest(std::string_view bytes);

// digest(write(value)).
std::string digest_of(const json& value);

// A record's canonical text and its id, the digest of the text.
struct Sealed {
  std::string canonical;
  std::string id;
};

}  // namespace tarvello::canonical
