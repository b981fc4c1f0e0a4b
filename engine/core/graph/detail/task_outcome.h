#pragma once
// What running one task gave: its result, its interrupt or its error, and
// the attempts it took. Apart from engine_impl.h so that the step buffers
// (step_buffers.h) compile without the rest of the graph's inside.
#include <cstdint>
#include <exception>
#include <optional>

#include "engine/core/graph/errors.h"
#include "engine/core/graph/node_result.h"

namespace tarvello::graph {

struct TaskOutcome {
  std::optional<NodeResult> result;
  std::optional<NodeInterrupt> interrupt;
  std::exception_ptr error;
  std::int32_t attempts = 0;
};

}  // namespace tarvello::graph
