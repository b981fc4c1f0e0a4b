#pragma once
// The host-owned runtime of mandatory lifecycle hooks installed on a graph
// engine. Its hooks and targets join with the hook subsystem; until then it is
// an opaque handle that engines carry.
namespace tarvello {

class HookRuntime {
 public:
  virtual ~HookRuntime() = default;
};

}  // namespace tarvello
