/*
 * Checks the text of a program record on its way in, and gives table readers typed access to its
 * members. A parse runs in steps: parse_record_text accepts the canonical form and the format tag,
 * the record is rebuilt from its members, then expect_same compares ids and expect_written_back
 * compares bytes. Members the reader never asks for get past the earlier steps and are caught by
 * the last.
 */
#include "engine/program/record_text.h"

#include <optional>
#include <stdexcept>

#include "engine/core/base/json_parse.h"
#include "engine/core/canonical/canonical_json.h"

namespace tarvello::program {

json parse_record_text(std::string_view text, const char* format) {
  if (!canonical::is_utf8(text)) throw std::invalid_argument(std::string(format) + ": text is not valid UTF-8");
  json value;
  try {
    value = canonical::read(text);
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(std::string(format) + ": " + e.what());
  }
  if (!value.is_object()) throw std::invalid_argument(std::string(format) + ": expected a JSON object");
  auto it = value.find("format");
  if (it == value.end() || !it->is_string() || it->get<std::string>() != format)
    throw std::invalid_argument(std::string("not a ") + format + " record");
  return value;
}

namespace {

// The path of the first member of `given` that `written` lacks, at any depth.
std::optional<std::string> stray_member(const json& given, const json& written, const std::string& path) {
  // The path grows on the way down: for {"a":{"b":[{"c":1}]}} with c unwritten it goes a, a.b,
  // a.b[0], and a.b[0].c is returned.
  if (given.is_object() && written.is_object()) {
    for (auto it = given.begin(); it != given.end(); ++it) {
      const std::string at = path.empty() ? it.key() : path + "." + it.key();
      auto w = written.find(it.key());
      if (w == written.end()) return at;
      if (auto inner = stray_member(*it, *w, at)) return inner;
    }
  } else if (given.is_array() && written.is_array() && given.size() == written.size()) {
    for (std::size_t i = 0; i < given.size(); ++i)
      if (auto inner = stray_member(given[i], written[i], path + "[" + std::to_string(i) + "]")) return inner;
  }
  // Differing scalars, kinds or list lengths yield no path; the caller then reports the text as
  // not canonical.
  return std::nullopt;
}

}  // namespace

void expect_written_back(std::string_view text, const std::string& written, const char* format) {
  if (text == written) return;
  // Both texts are parsed again only after a mismatch, to find a member to name in the message;
  // the refusal is certain either way.
  if (auto stray = stray_member(parse_json(text), parse_json(written), ""))
    throw std::invalid_argument(std::string(format) + " member '" + *stray + "' is not a member of this record");
  throw std::invalid_argument(std::string(format) + ": the text is not the record's canonical text");
}

std::uint32_t ProgramReader::count32(const char* name) const {
  std::uint64_t v = unsigned_number(name);
  // 4294967295 passes and 4294967296 is refused; without this check the cast would turn the latter
  // into 0.
  if (v > 0xFFFFFFFFull) fail("'" + std::string(name) + "' exceeds 32 bits");
  return static_cast<std::uint32_t>(v);
}

std::optional<std::uint64_t> ProgramReader::optional_count(const char* name) const {
  // A missing member still throws in any(); only a written null means absent.
  if (any(name).is_null()) return std::nullopt;
  return unsigned_number(name);
}

const json& ProgramReader::list(const char* name) const {
  const json& value = any(name);
  if (!value.is_array()) fail("'" + std::string(name) + "' is not a list");
  return value;
}

void ProgramReader::fail(const std::string& why) const {
  throw std::invalid_argument(std::string(record_) + ": " + why);
}

void expect_same(const std::string& stored, const std::string& computed, const char* record, const char* what) {
  if (stored != computed)
    throw std::invalid_argument(std::string(record) + ": " + what + " does not match the content");
}

}  // namespace tarvello::program
