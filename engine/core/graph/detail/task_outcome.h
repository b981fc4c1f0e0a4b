#pragma once
// What running one task gave: its result, its interrupt or its error, and
// the attempts it took. Apart from engine_impl.h so that the step buffers
// (step_buffers.h) compile without the rest of the graph's inside.
#include <cstdint>
#include <exception>
#include <optional>
#include <vector>

#include "engine/core/graph/errors.h"
#include "engine/core/graph/node_result.h"

namespace tarvello::graph {

struct TaskOutcome {
  // Each member made as it is declared: a step's outcomes are made with no
  // arguments, and would otherwise be zeroed whole first.
  TaskOutcome() {}  // NOLINT(modernize-use-equals-default)

  std::optional<NodeResult> result;
  std::optional<NodeInterrupt> interrupt;
  std::exception_ptr error;
  std::int32_t attempts = 0;

  // As made: no result, interrupt nor error.
  void reset() noexcept {
    result.reset();
    interrupt.reset();
    if (error) error = nullptr;  // the out-of-line release only when there is one
    attempts = 0;
  }
};

// Makes outcomes `count` fresh outcomes, resetting those it holds rather than
// destroying them and making them again (a step's outcomes are large).
inline void fresh_outcomes(std::vector<TaskOutcome>& outcomes, std::size_t count) {
  if (outcomes.size() > count) outcomes.resize(count);
  for (TaskOutcome& outcome : outcomes) outcome.reset();
  outcomes.resize(count);
}

}  // namespace tarvello::graph
