#pragma once
// Header checks shared by everything that puts caller-given headers on the wire.

#include <string_view>

namespace ovra::transport {

// RFC 9110 token characters: what an HTTP method or a header name may hold.
bool is_http_token(std::string_view s) noexcept;

// A header value without CR, LF or NUL, which would end or split the header.
bool is_clean_header_value(std::string_view value) noexcept;

}  // namespace ovra::transport
