#pragma once
// Epoch-assembled, receipt-journaled provider dispatch for built-in LLM call
// nodes. Its assembly and journaling join with the context subsystem; until
// then it is an opaque handle that engines carry.
namespace tarvello {

class RuntimeInterpositionController {
 public:
  virtual ~RuntimeInterpositionController() = default;
};

}  // namespace tarvello
