#pragma once
// The buffers of a run's steps, kept from the thread's last run for its next:
// a short run would otherwise spend much of its time allocating them.
#include <cstddef>
#include <vector>

#include "engine/core/graph/detail/task_outcome.h"
#include "engine/core/graph/detail/topology.h"

namespace tarvello::graph {

// A run's own buffers: the step's tasks, the router's next step, the
// outcomes and the trace.
struct StepBufferRefs {
  std::vector<Task>& tasks;
  std::vector<Task>& routed;
  std::vector<TaskOutcome>& outcomes;
  std::vector<std::size_t>& trace;
};

// Swaps the buffers the thread's last run kept into the given (empty) ones.
// The thread's spare slot is left empty, so a run inside a run (a subgraph
// node) allocates its own.
void borrow_step_buffers(StepBufferRefs run);
// Empties the given buffers and keeps them for the thread's next run, each
// where the spare slot is empty; buffers that grew large are not kept.
void keep_step_buffers(StepBufferRefs run);
// The buffer a run's first step is routed into, before the run begins
// (an empty one when the thread keeps none): the third a run's steps need,
// beside its own tasks and its router's. Given back (emptied) by the run's
// end, from its router, for the thread's next run.
std::vector<Task> borrow_first_step_buffer() noexcept;
void keep_first_step_buffer(std::vector<Task>&& buffer) noexcept;

}  // namespace tarvello::graph
