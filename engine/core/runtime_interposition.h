#pragma once
// Epoch-assembled, receipt-journaled provider dispatch for built-in LLM call
// nodes. The graph engine only carries the controller (engine/llm defines
// it), and built-in nodes call it.
namespace tarvello {

class RuntimeInterpositionController;

}  // namespace tarvello
