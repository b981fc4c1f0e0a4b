#pragma once
// Admission of inline images. Only inline data is ever accepted: the SDK never
// fetches a location.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/core/parts.h"

namespace ovra {

// True when the image holds strict Base64 (canonical alphabet and padding, no
// whitespace) of a PNG, JPEG, GIF or WebP whose bytes match the declared
// media type, and whose decoded size is between 1 and size_limit bytes. The
// media type is compared without case and without its parameters.
bool valid_image(const Image& image, std::size_t size_limit);

// Strict Base64 decoding; nullopt for any deviation from the canonical form.
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace ovra
