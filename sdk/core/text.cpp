#include "sdk/core/text.h"

#include <algorithm>
#include <string>
#include <utility>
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

constexpr std::string_view kMarker = "[redacted]";

// Percent-encoding is undone this many times at most: a secret encoded
// twice (a URL inside a URL) is found, and a hostile text of nested
// encodings costs a bounded number of passes.
constexpr int kDecodings = 3;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A text with its %XX sequences decoded, and for each byte of it the span
// [from, to) of the original text it stands for.
struct Decoded {
  std::string text;
  std::vector<std::size_t> from, to;
};

Decoded undecoded(std::string_view text) {
  Decoded d{std::string(text), {}, {}};
  d.from.resize(text.size());
  d.to.resize(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) d.from[i] = i, d.to[i] = i + 1;
  return d;
}

// Decodes `d` once more; false (and `d` unchanged) when nothing was encoded.
bool decode_again(Decoded& d) {
  if (d.text.find('%') == std::string::npos) return false;
  Decoded next;
  next.text.reserve(d.text.size());
  next.from.reserve(d.text.size());
  next.to.reserve(d.text.size());
  bool changed = false;
  for (std::size_t i = 0; i < d.text.size();) {
    if (d.text[i] == '%' && i + 2 < d.text.size()) {
      int hi = hex_value(d.text[i + 1]), lo = hex_value(d.text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        next.text.push_back(static_cast<char>(hi * 16 + lo));
        next.from.push_back(d.from[i]);
        next.to.push_back(d.to[i + 2]);
        i += 3;
        changed = true;
        continue;
      }
    }
    next.text.push_back(d.text[i]);
    next.from.push_back(d.from[i]);
    next.to.push_back(d.to[i]);
    ++i;
  }
  if (changed) d = std::move(next);
  return changed;
}

// Whether [at, at + length) of `text` overlaps a redaction marker already there.
bool overlaps_marker(std::string_view text, std::size_t at, std::size_t length) {
  std::size_t from = at >= kMarker.size() - 1 ? at - (kMarker.size() - 1) : 0;
  std::size_t marker = text.find(kMarker, from);
  return marker != std::string_view::npos && marker < at + length;
}

// The spans of the original text that spell one of the secrets, at any
// level of decoding; with `first_only`, at most one.
std::vector<std::pair<std::size_t, std::size_t>> secret_spans(std::string_view text,
                                                              const std::vector<std::string_view>& secrets,
                                                              bool first_only) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  Decoded d = undecoded(text);
  for (int level = 0; level <= kDecodings; ++level) {
    if (level > 0 && !decode_again(d)) break;
    for (std::string_view secret : secrets) {
      if (secret.empty()) continue;
      for (auto at = d.text.find(secret); at != std::string::npos; at = d.text.find(secret, at + 1)) {
        if (overlaps_marker(d.text, at, secret.size())) continue;
        spans.emplace_back(d.from[at], d.to[at + secret.size() - 1]);
        if (first_only) return spans;
      }
    }
  }
  return spans;
}

}  // namespace

std::string redact_secrets(std::string text, const std::vector<std::string>& secrets) {
  std::vector<std::string_view> views(secrets.begin(), secrets.end());
  // Longest first: a secret inside a longer one is then hidden with it.
  std::stable_sort(views.begin(), views.end(), [](auto a, auto b) { return a.size() > b.size(); });
  auto spans = secret_spans(text, views, false);
  if (spans.empty()) return text;
  std::sort(spans.begin(), spans.end());
  std::vector<std::pair<std::size_t, std::size_t>> merged;
  for (const auto& span : spans) {
    if (!merged.empty() && span.first < merged.back().second)
      merged.back().second = std::max(merged.back().second, span.second);
    else
      merged.push_back(span);
  }
  for (auto it = merged.rbegin(); it != merged.rend(); ++it) text.replace(it->first, it->second - it->first, kMarker);
  return text;
}

void conceal_secret(std::string& text, std::string_view secret) {
  if (secret.empty()) return;
  text = redact_secrets(std::move(text), {std::string(secret)});
}

bool holds_secret(std::string_view text, std::string_view secret) {
  if (secret.empty()) return false;
  return !secret_spans(text, {secret}, true).empty();
}

}  // namespace ovra
