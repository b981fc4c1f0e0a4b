#pragma once
// Translation between portable chat messages and the SDK's typed messages.
// portable_message admits only what a portable message may carry into a
// provider request (a known role, inline images, object tool arguments within
// the SDK's JSON limits); it never fetches anything and never imports native
// reasoning. project_message keeps what the portable record can express and
// drops every other part. Both throw std::invalid_argument on refusal.
#include "engine/core/base/chat.h"
#include "sdk/core/message.h"

namespace tarvello {

ovra::Message portable_message(const ChatMessage& message);
ChatMessage project_message(const ovra::Message& message);

}  // namespace tarvello
