#pragma once
// Text that reaches messages and reprs from outside (vendor replies, peers'
// errors) is made valid UTF-8 first, so a reader can always decode it.
#include <cstddef>
#include <string>
#include <string_view>

namespace ovra {

bool valid_utf8(std::string_view text) noexcept;

// `text` with every ill-formed sequence replaced by U+FFFD, cut at a character
// boundary so that it holds at most `max_bytes` bytes.
std::string to_valid_utf8(std::string_view text, std::size_t max_bytes = std::string::npos);

}  // namespace ovra
