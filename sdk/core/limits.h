#pragma once
// Limits the SDK applies to what it admits from callers.
#include <cstddef>

#include "sdk/json/document.h"

namespace ovra {

// JSON that enters the SDK: at most 1 MiB of text, nested at most 64 deep.
inline constexpr json::Limits kJsonLimits{1048576, 64};
// The same for JSON text a vendor sent inside its answer (tool arguments):
// numbers beyond 64 bits are kept, as the vendor's own clients keep them.
inline constexpr json::Limits kVendorJsonLimits{1048576, 64, true};

// Decoded size of one inline image.
inline constexpr std::size_t kImageSizeLimit = 5242880;

}  // namespace ovra
