#pragma once
// Text that reaches messages and reprs from outside (vendor replies, peers'
// errors) is made valid UTF-8 first, so a reader can always decode it.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ovra {

bool valid_utf8(std::string_view text) noexcept;

// `text` with ASCII a-z as A-Z and every other byte kept, whatever the C
// locale says (wire enums such as Google's "ANY" or "HIGH").
std::string ascii_upper(std::string text);

// `text` with every ill-formed sequence replaced by U+FFFD, cut at a character
// boundary so that it holds at most `max_bytes` bytes.
std::string to_valid_utf8(std::string_view text, std::size_t max_bytes = std::string::npos);

// The one redaction of the SDK and the engine: `text` with every occurrence
// of each of `secrets` replaced by "[redacted]", as written and as any
// percent-encoding of it (some or all of its bytes encoded, either hex case,
// encoded once or again): the text is decoded before it is compared, so no
// spelling of a secret is missed for want of a list of them. Text already
// redacted stays as it is; empty secrets are skipped.
std::string redact_secrets(std::string text, const std::vector<std::string>& secrets);

// One secret (an API key) a vendor may echo back: every form of it in `text`
// becomes "[redacted]", as redact_secrets does. Nothing is done for an empty
// secret.
void conceal_secret(std::string& text, std::string_view secret);
// Whether `text` holds any of those forms.
bool holds_secret(std::string_view text, std::string_view secret);

}  // namespace ovra
