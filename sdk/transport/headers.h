#pragma once

#include <string_view>

namespace ovra::transport {

// RFC 9110 token characters: what an HTTP method or a header name may hold.
bool is_http_token(std::string_view s);

}  // namespace ovra::transport
