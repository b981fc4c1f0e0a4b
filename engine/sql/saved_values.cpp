#include "engine/sql/saved_values.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "engine/core/base/json_parse.h"
#include "engine/core/base/value_arena.h"
#include "engine/core/canonical/canonical_json.h"

namespace tarvello::sql {
namespace {

// JSON text held by the parsed-value cache before it starts again.
constexpr std::size_t kCacheBytes = std::size_t{16} << 20;

// A value whose column text is at most this long is known with its text: an
// unchanged one is written again (the database keeps the row it has) without
// being dumped or hashed. A longer one is only named by its digest, and
// written again only when the database no longer holds it.
constexpr std::size_t kKnownText = 4096;

// JSON text has no NaN or infinity (the library writes null for them). A
// value holding one is kept as "~" and the hex digits of its CBOR form, which
// keeps such numbers exactly. No JSON text begins with "~", so every other
// value, and every row an earlier build wrote, reads as it always did.
constexpr char kCborMark = '~';

std::optional<std::vector<std::uint8_t>> unhex(const std::string& text, std::size_t from) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  if ((text.size() - from) % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve((text.size() - from) / 2);
  for (std::size_t i = from; i < text.size(); i += 2) {
    const int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace

std::string digest_of(const std::string& channel, const std::string& text) {
  return canonical::sha256_hex({channel, std::string_view("\0", 1), text});
}

const std::string& text_of(const std::optional<std::string>& column) {
  static const std::string empty;
  return column ? *column : empty;
}

std::string column_text(const json& value) {
  std::string text;
  if (dump_finite(value, text)) return text;
  static const char* hex = "0123456789abcdef";
  const std::vector<std::uint8_t> cbor = json::to_cbor(value);
  text.assign(1, kCborMark);
  text.reserve(1 + 2 * cbor.size());
  for (const std::uint8_t b : cbor) {
    text.push_back(hex[b >> 4]);
    text.push_back(hex[b & 15]);
  }
  return text;
}

json parse_column(const std::optional<std::string>& column, const char* what) {
  const std::string& text = text_of(column);
  try {
    if (text.empty() || text[0] != kCborMark) return parse_json(text);
    if (auto bytes = unhex(text, 1)) return parse_cbor(*bytes);
  } catch (const json::exception&) {
  }
  throw std::runtime_error(std::string("checkpoint store: stored ") + what + " is not valid JSON");
}

json parse_value(const std::optional<std::string>& column) {
  constexpr std::size_t kLargeText = 16 << 10;
  ArenaScope arena(text_of(column).size() >= kLargeText);
  json value = parse_column(column, "channel value");
  arena.built(first_block(value));
  return value;
}

std::optional<SavedValues::Known> SavedValues::known(const std::shared_ptr<const json>& value,
                                                     const std::string& channel) {
  Memory& m = memory_.get();
  std::lock_guard<std::mutex> lock(m.known_mutex);
  auto it = m.known.find(value.get());
  if (it == m.known.end()) return std::nullopt;
  const Known& k = it->second;
  // The same owner: the very value, not a later one at the same address.
  if (k.value.owner_before(value) || value.owner_before(k.value) || k.value.expired() || k.channel != channel)
    return std::nullopt;
  return k;
}

void SavedValues::remember(const std::shared_ptr<const json>& value, const std::string& channel,
                           const std::string& digest, const std::string& text) {
  auto kept = text.size() <= kKnownText ? std::make_shared<const std::string>(text) : nullptr;
  Memory& m = memory_.get();
  std::lock_guard<std::mutex> lock(m.known_mutex);
  m.known[value.get()] = Known{value, channel, digest, std::move(kept)};
  if (m.known.size() < m.sweep_at) return;
  for (auto it = m.known.begin(); it != m.known.end();)
    it = it->second.value.expired() ? m.known.erase(it) : std::next(it);
  m.sweep_at = std::max<std::size_t>(1024, 2 * m.known.size());
}

void SavedValues::take_parsed(std::set<std::string>& digests,
                              std::unordered_map<std::string, std::shared_ptr<const json>>& into) {
  Memory& m = memory_.get();
  std::lock_guard<std::mutex> lock(m.parsed_mutex);
  for (auto it = digests.begin(); it != digests.end();) {
    auto hit = m.parsed.find(*it);
    if (hit == m.parsed.end()) {
      ++it;
      continue;
    }
    into.emplace(*it, hit->second);
    it = digests.erase(it);
  }
}

void SavedValues::keep_parsed(const std::string& digest, const std::shared_ptr<const json>& value, std::size_t bytes) {
  Memory& m = memory_.get();
  std::lock_guard<std::mutex> lock(m.parsed_mutex);
  if (m.parsed_bytes + bytes > kCacheBytes) {
    m.parsed.clear();
    m.parsed_bytes = 0;
  }
  if (m.parsed.emplace(digest, value).second) m.parsed_bytes += bytes;
}

}  // namespace tarvello::sql
