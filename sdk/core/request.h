#pragma once
// Request-side records every family shares: routing preferences for a routing
// service and the structured-output format.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sdk/json/document.h"

namespace ovra {

struct OpenRouterRouting {
  std::optional<bool> zdr;
  std::optional<bool> allow_fallbacks;
  std::optional<bool> require_parameters;
  std::vector<std::string> only;
  std::vector<std::string> order;
  std::vector<std::string> ignore;
  std::optional<std::string> data_collection;
};

struct ResponseFormat {
  enum class Kind : std::int32_t { JsonObject, JsonSchema };

  Kind kind = Kind::JsonObject;
  std::string name;
  std::string description;
  json::DocumentPtr schema;  // empty: no schema
  std::optional<bool> strict;
};

}  // namespace ovra
