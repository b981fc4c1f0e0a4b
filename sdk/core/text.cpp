#include "sdk/core/text.h"

#include <algorithm>
#include <string>
#include <vector>

namespace ovra {
namespace {

// Length of the well-formed sequence starting at `at`, or 0.
std::size_t sequence_length(std::string_view s, std::size_t at) noexcept {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = byte(at);
  if (c < 0x80) return 1;
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF)
    n = 2;
  else if (c == 0xE0)
    n = 3, lo = 0xA0;
  else if (c == 0xED)
    n = 3, hi = 0x9F;  // no surrogates
  else if (c >= 0xE1 && c <= 0xEF)
    n = 3;
  else if (c == 0xF0)
    n = 4, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3)
    n = 4;
  else if (c == 0xF4)
    n = 4, hi = 0x8F;
  else
    return 0;
  if (at + n > s.size()) return 0;
  if (byte(at + 1) < lo || byte(at + 1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i)
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  return n;
}

}  // namespace

bool valid_utf8(std::string_view text) noexcept {
  for (std::size_t at = 0; at < text.size();) {
    std::size_t n = sequence_length(text, at);
    if (!n) return false;
    at += n;
  }
  return true;
}

std::string ascii_upper(std::string text) {
  for (auto& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

std::string to_valid_utf8(std::string_view text, std::size_t max_bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(std::min(text.size(), max_bytes));
  for (std::size_t at = 0; at < text.size();) {
    std::size_t n = sequence_length(text, at);
    std::string_view piece = n ? text.substr(at, n) : kReplacement;
    if (out.size() + piece.size() > max_bytes) break;
    out.append(piece);
    at += n ? n : 1;
  }
  return out;
}

namespace {

// The secret as sent, and percent-encoded in upper and lower case hex when
// that differs (every byte but the unreserved ones of RFC 3986 encoded).
std::vector<std::string> secret_forms(std::string_view secret) {
  std::vector<std::string> forms{std::string(secret)};
  std::string upper, lower;
  bool encoded = false;
  for (char c : secret) {
    auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' || u == '.' ||
        u == '_' || u == '~') {
      upper += c;
      lower += c;
      continue;
    }
    static constexpr char kUpper[] = "0123456789ABCDEF", kLower[] = "0123456789abcdef";
    upper += {'%', kUpper[u >> 4], kUpper[u & 15]};
    lower += {'%', kLower[u >> 4], kLower[u & 15]};
    encoded = true;
  }
  if (encoded) {
    forms.push_back(std::move(upper));
    if (forms.back() != lower) forms.push_back(std::move(lower));
  }
  return forms;
}

}  // namespace

void conceal_secret(std::string& text, std::string_view secret) {
  if (secret.empty()) return;
  for (const std::string& form : secret_forms(secret))
    for (auto at = text.find(form); at != std::string::npos; at = text.find(form, at))
      text.replace(at, form.size(), "[redacted]");
}

bool holds_secret(std::string_view text, std::string_view secret) {
  if (secret.empty()) return false;
  for (const std::string& form : secret_forms(secret))
    if (text.find(form) != std::string_view::npos) return true;
  return false;
}

}  // namespace ovra
