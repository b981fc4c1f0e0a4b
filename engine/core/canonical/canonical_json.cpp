/*
 * Turns a JSON value into one fixed text, reads such a text back strictly, and hashes it into an
 * id. Writing recurses through write_value, which appends to a single output string and sorts the
 * members of each object. A bad string or number deep inside is thrown as Refused, gains its path
 * on the way out, and becomes std::invalid_argument in write_pulsed. Reading leans on writing:
 * read parses the text, writes the value again and accepts only an identical text. Digests are
 * taken over the written text, so any change to the writer's output changes ids.
 */
#include "engine/core/canonical/canonical_json.h"

#include <functional>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "engine/core/base/json_parse.h"
#include "sdk/core/sha256.h"

namespace tarvello::canonical {
namespace {

// A refused value deep inside a record; the members around it are added on
// the way out, so the message names where it sits (for example content.notes[2]).
struct Refused {
  // Completes the sentence "canonical JSON refuses ..." that write_pulsed builds.
  std::string why;
  std::string path;
};

void write_string(std::string_view text, std::string& out) {
  if (!is_utf8(text)) throw Refused{"text that is not valid UTF-8", ""};
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// Shortest digits that read back to the same double, laid out as Python's
// repr lays them out: positional while the decimal point sits within
// (-4, 16] places of the first digit, scientific with a signed exponent of at
// least two digits otherwise.
void write_double(double value, std::string& out) {
  if (!std::isfinite(value)) throw Refused{"NaN or infinity", ""};
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (ec != std::errc()) throw std::invalid_argument("canonical JSON could not write a number");
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  std::size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e))
    if (c != '.') digits += c;
  int exponent = 0;
  std::string_view exponent_text = text.substr(e + 1);
  // std::from_chars takes a leading minus but no plus, so "+03" has to lose its sign first.
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  // Scientific form has one digit before the point. 12.5 arrives as 1.25e+01, giving digits "125",
  // exponent 1 and point 2, hence "12.5".
  const int point = exponent + 1;  // digits before the decimal point
  const int count = static_cast<int>(digits.size());
  if (point > -4 && point <= 16) {
    // 0.00012 is 1.2e-04: point is -3, so three zeros go between "0." and "12". 0.00001 has point
    // -4 and falls through to "1e-05".
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-point), '0');
      out += digits;
    } else if (point >= count) {
      out += digits;
      out.append(static_cast<std::size_t>(point - count), '0');
      // Keeps a whole double apart from an integer: 1500.0 is written "1500.0", while the integer
      // 1500 is "1500".
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<std::size_t>(point));
      out += '.';
      out.append(digits, static_cast<std::size_t>(point));
    }
    return;
  }
  out += digits[0];
  if (count > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += exponent < 0 ? "e-" : "e+";
  int magnitude = exponent < 0 ? -exponent : exponent;
  if (magnitude < 10) out += '0';
  out += std::to_string(magnitude);
}

// What a long write calls now and then (write's second form).
struct Pulse {
  const std::function<void()>& fn;
  std::size_t count = 0;
  void beat() {
    // One count runs through the whole recursion, so many small containers reach the callback just
    // as one large one does. What the callback throws isn't a Refused, so it passes the
    // path-building handlers untouched.
    if (++count % 1024 == 0) fn();
  }
};

void write_value(const json& value, std::string& out, std::size_t depth, Pulse* pulse) {
  switch (value.type()) {
    case json::value_t::null: out += "null"; return;
    case json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); return;
    case json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return;
    case json::value_t::number_float: write_double(value.get<double>(), out); return;
    case json::value_t::string: write_string(value.get_ref<const std::string&>(), out); return;
    case json::value_t::array: {
      // depth is the number of containers around this one, so kMaxDepth nested containers pass and
      // one more is refused. Scalars add no level.
      if (depth >= kMaxDepth) throw std::invalid_argument("canonical JSON nests too deeply");
      out += '[';
      bool first = true;
      std::size_t index = 0;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        if (pulse) pulse->beat();
        try {
          write_value(item, out, depth + 1, pulse);
        } catch (Refused& refused) {
          // Caught by reference, so the bare throw passes on the same object with its longer path.
          // For content.notes[2] the path grows from the inside: "[2]", ".notes[2]",
          // "content.notes[2]".
          refused.path.insert(0, "[" + std::to_string(index) + "]");
          throw;
        }
        ++index;
      }
      out += ']';
      return;
    }
    case json::value_t::object: {
      if (depth >= kMaxDepth) throw std::invalid_argument("canonical JSON nests too deeply");
      // Points at the value's own names and members, so sorting copies none of them; value must
      // stay unchanged until the loop ends.
      std::vector<std::pair<const std::string*, const json*>> members;
      members.reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(&it.key(), &it.value());
      // std::string compares bytes as unsigned char: the order of code points.
      std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
      out += '{';
      bool first = true;
      for (const auto& [name, member] : members) {
        if (!first) out += ',';
        first = false;
        if (pulse) pulse->beat();
        try {
          write_string(*name, out);
          out += ':';
          write_value(*member, out, depth + 1, pulse);
        } catch (Refused& refused) {
          refused.path.insert(0, (depth == 0 ? "" : ".") + *name);
          throw;
        }
      }
      out += '}';
      return;
    }
    default: throw std::invalid_argument("canonical JSON has no binary values");
  }
}

}  // namespace

namespace {

std::string write_pulsed(const json& value, Pulse* pulse) {
  std::string out;
  try {
    write_value(value, out, 0, pulse);
  } catch (const Refused& refused) {
    std::string message = "canonical JSON refuses " + refused.why;
    if (!refused.path.empty()) message += " (at " + refused.path + ")";
    throw std::invalid_argument(message);
  }
  return out;
}

}  // namespace

std::string write(const json& value) { return write_pulsed(value, nullptr); }

std::string write(const json& value, const std::function<void()>& every_so_often) {
  Pulse pulse{every_so_often};
  return write_pulsed(value, &pulse);
}

json read(std::string_view text) {
  if (!is_utf8(text)) throw std::invalid_argument("canonical text is not valid UTF-8");
  json value;
  try {
    value = parse_json(text, kMaxDepth);
  } catch (const JsonTooDeep&) {
    throw std::invalid_argument("canonical JSON nests too deeply");
  } catch (const json::exception& e) {
    throw std::invalid_argument(std::string("canonical text is not JSON: ") + e.what());
  }
  // The parser accepts more spellings than the writer produces: {"b":1,"a":2} comes back with a
  // first and 1.50 comes back as 1.5, so both are refused here.
  if (write(value) != text) throw std::invalid_argument("text is not in canonical form");
  return value;
}

bool is_utf8(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t length;
    std::uint32_t point;
    // 0xC0 and 0xC1 could only begin overlong forms, so two-byte sequences need no range check
    // later.
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
      point = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      point = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      point = c & 0x07;
    } else {
      return false;
    }
    // Must precede the loop, which would otherwise read past the end on a cut-off sequence.
    if (static_cast<std::size_t>(end - p) < length) return false;
    for (std::size_t i = 1; i < length; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      point = (point << 6) | (p[i] & 0x3F);
    }
    // E0 80 80 decodes to 0 and is overlong, ED A0 80 gives the surrogate U+D800, and F4 90 80 80
    // gives 0x110000, above the last code point.
    if ((length == 3 && point < 0x800) || (length == 4 && point < 0x10000) || point > 0x10FFFF ||
        (point >= 0xD800 && point <= 0xDFFF))
      return false;
    p += length;
  }
  return true;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) noexcept {
  if (text.size() <= max_bytes) return text;
  // text[cut] is the first byte left out; while it continues a sequence, the cut moves back to
  // that sequence's lead byte. "aé" limited to 2 bytes gives "a".
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

// Part boundaries leave no trace: {"ab", "c"} and {"a", "bc"} give the same digits.
std::string sha256_hex(std::initializer_list<std::string_view> parts) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * ovra::kSha256Size);
  for (const std::uint8_t byte : ovra::sha256(parts)) {
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) { return sha256_hex(std::initializer_list<std::string_view>{bytes}); }

std::string digest(std::string_view bytes) { return "sha256:" + sha256_hex(bytes); }

// Member order doesn't affect the result, but number type does: 1 and 1.0 have different texts.
// Throws whatever write throws.
std::string digest_of(const json& value) { return digest(write(value)); }

}  // namespace tarvello::canonical
