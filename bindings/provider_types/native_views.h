#pragma once
// Read-only views of SDK native state. Each shares ownership of the SDK
// object, so it stays valid after the message or event it was read from.
#include "module/common.h"

#include <memory>

#include "sdk/core/native.h"

namespace tarvello::pybind {

struct NativeReplayView {
  std::shared_ptr<const ovra::NativeReplayState> state;
};

struct NativeContextView {
  std::shared_ptr<const ovra::NativeContext> context;
};

}  // namespace tarvello::pybind
