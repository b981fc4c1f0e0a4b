#include "engine/core/canonical/canonical_json.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace tarvello::canonical {
namespace {

void write_string(std::string& out, const std::string& s) {
  if (!is_utf8(s)) throw std::invalid_argument("canonical JSON: text is not valid UTF-8");
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void write_value(std::string& out, const json& v, std::size_t depth) {
  if (depth > kMaxDepth) throw std::invalid_argument("canonical JSON: value nested too deeply");
  switch (v.type()) {
    case json::value_t::object: {
      std::vector<const std::string*> keys;
      keys.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(&it.key());
      // std::string compares as unsigned bytes (char_traits<char>::compare).
      std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
      out.push_back('{');
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i) out.push_back(',');
        write_string(out, *keys[i]);
        out.push_back(':');
        write_value(out, v.at(*keys[i]), depth + 1);
      }
      out.push_back('}');
      return;
    }
    case json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.push_back(',');
        first = false;
        write_value(out, item, depth + 1);
      }
      out.push_back(']');
      return;
    }
    case json::value_t::string:
      write_string(out, v.get_ref<const std::string&>());
      return;
    case json::value_t::number_float: {
      double d = v.get<double>();
      if (!std::isfinite(d)) throw std::invalid_argument("canonical JSON: number is not finite");
      out += v.dump();
      return;
    }
    case json::value_t::binary:
      throw std::invalid_argument("canonical JSON: binary values have no canonical text");
    default:  // null, boolean, integers
      out += v.dump();
  }
}

}  // namespace

bool is_utf8(std::string_view s) noexcept {
  std::size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::string write(const json& value) {
  std::string out;
  write_value(out, value, 0);
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 digest failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0xF]);
  }
  return out;
}

std::string digest(std::string_view bytes) { return "sha256:" + sha256_hex(bytes); }

std::string digest_of(const json& value) { return digest(write(value)); }

json read(std::string_view text) {
  if (!is_utf8(text)) throw std::invalid_argument("canonical JSON: text is not valid UTF-8");
  json value;
  try {
    value = json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    throw std::invalid_argument(std::string("canonical JSON: ") + e.what());
  }
  if (write(value) != text) throw std::invalid_argument("canonical JSON: text is not in canonical form");
  return value;
}

}  // namespace tarvello::canonical
