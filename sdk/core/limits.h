#pragma once
// Limits the SDK applies to what it admits from callers.
#include <cstddef>

#include "sdk/json/document.h"

namespace ovra {

// JSON that enters the SDK: at most 1 MiB of text, nested at most 64 deep.
inline constexpr json::Limits kJsonLimits{1048576, 64};

// Decoded size of one inline image.
inline constexpr std::size_t kImageSizeLimit = 5242880;

}  // namespace ovra
