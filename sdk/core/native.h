#pragma once
// Provider-native state. A message that came from a provider's own wire format
// may carry what is needed to replay it to the same family later; the opening
// event of a streamed message carries the native context of its response.
// Both are shared and never change once made.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "sdk/json/document.h"

namespace ovra {

struct NativeContext {
  enum class Family : std::int32_t { Responses, Messages, Gemini, Chat };

  Family family = Family::Chat;
  std::string model;
  bool replay_eligible = false;

  // The family's name as the SDK writes it; "unknown" outside the enumeration.
  static std::string_view family_name(Family family);
};

// What replaying a message to its own family needs. `items` is the provider's
// native form of the message.
struct NativeReplayState {
  NativeContext::Family family = NativeContext::Family::Chat;
  std::string model;
  bool complete = false;
  json::DocumentPtr items;
};

inline std::string_view NativeContext::family_name(Family family) {
  switch (family) {
    case Family::Responses: return "responses";
    case Family::Messages: return "messages";
    case Family::Gemini: return "gemini";
    case Family::Chat: return "chat";
  }
  return "unknown";
}

}  // namespace ovra
