#pragma once
// The SDK's typed message. Copying a message copies its parts and shares its
// native replay state and wire output, which never change.
#include <memory>
#include <string>
#include <vector>

#include "sdk/core/enums.h"
#include "sdk/core/native.h"
#include "sdk/core/parts.h"
#include "sdk/json/document.h"

namespace ovra {

struct Message {
  std::string id;
  Role role = Role::Assistant;
  std::vector<MessagePart> parts;
  std::shared_ptr<const NativeReplayState> native;  // set only by the SDK
  json::DocumentPtr wire_output;                    // set only by the SDK
};

using MessageList = std::vector<Message>;

}  // namespace ovra
