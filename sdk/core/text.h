#pragma once
// Text that reaches messages and reprs from outside (vendor replies, peers'
// errors) is made valid UTF-8 first, so a reader can always decode it.
#include <cstddef>
#include <string>
#include <string_view>

namespace ovra {

bool valid_utf8(std::string_view text) noexcept;

// `text` with ASCII a-z as A-Z and every other byte kept, whatever the C
// locale says (wire enums such as Google's "ANY" or "HIGH").
std::string ascii_upper(std::string text);

// `text` with every ill-formed sequence replaced by U+FFFD, cut at a character
// boundary so that it holds at most `max_bytes` bytes.
std::string to_valid_utf8(std::string_view text, std::size_t max_bytes = std::string::npos);

// A secret (an API key) a vendor may echo back, as sent or percent-encoded
// (a URL or form echoes it so; either hex case): every form of it in `text`
// becomes "[redacted]". Nothing is done for an empty secret.
void conceal_secret(std::string& text, std::string_view secret);
// Whether `text` holds any of those forms.
bool holds_secret(std::string_view text, std::string_view secret);

}  // namespace ovra
