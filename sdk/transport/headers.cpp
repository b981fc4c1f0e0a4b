/*
 * Tests header text byte by byte, independent of locale.
 */
#include "sdk/transport/headers.h"

namespace ovra::transport {

bool is_http_token(std::string_view s) noexcept {
  // The loop alone would accept an empty string.
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool is_clean_header_value(std::string_view value) noexcept {
  // The explicit length 3 keeps NUL in the set; without it the literal would end after LF.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace ovra::transport
