/*
 * Reuses vector capacity between runs on one thread: borrowing swaps a spare into the run's
 * vector, keeping clears that vector and swaps it back into an empty slot.
 */
#include "engine/core/graph/detail/step_buffers.h"

#include <memory>
#include <new>

namespace tarvello::graph {
namespace {

struct StepBuffers {
  std::vector<Task> tasks;
  std::vector<Task> routed;
  std::vector<TaskOutcome> outcomes;
  std::vector<std::size_t> trace;
  std::vector<Task> first;
};
thread_local std::unique_ptr<StepBuffers> spare_buffers;
constexpr std::size_t kKeptBuffer = 64;

template <class T>
void keep(std::vector<T>& from, std::vector<T>& into) {
  if (into.capacity() != 0) return;  // the slot holds a buffer already
  from.clear();
  // Capacity decides, not size: 64 is kept, while 65 stays with the caller, emptied but still
  // allocated.
  if (from.capacity() <= kKeptBuffer) into.swap(from);
}

}  // namespace

void borrow_step_buffers(StepBufferRefs run) {
  if (!spare_buffers) return;
  StepBuffers& spare = *spare_buffers;
  run.tasks.swap(spare.tasks);
  run.routed.swap(spare.routed);
  run.outcomes.swap(spare.outcomes);
  run.trace.swap(spare.trace);
}

std::vector<Task> borrow_first_step_buffer() noexcept {
  std::vector<Task> buffer;
  if (spare_buffers) buffer.swap(spare_buffers->first);
  return buffer;
}

void keep_first_step_buffer(std::vector<Task>&& buffer) noexcept {
  // Makes no slots itself: before this thread's first keep_step_buffers the buffer is left as it
  // came.
  if (spare_buffers) keep(buffer, spare_buffers->first);
}

void keep_step_buffers(StepBufferRefs run) {
  // A failed allocation only costs the reuse: the vectors stay with the run.
  if (!spare_buffers) spare_buffers.reset(new (std::nothrow) StepBuffers);
  if (!spare_buffers) return;
  StepBuffers& spare = *spare_buffers;
  keep(run.tasks, spare.tasks);
  keep(run.routed, spare.routed);
  keep(run.outcomes, spare.outcomes);
  keep(run.trace, spare.trace);
}

}  // namespace tarvello::graph
