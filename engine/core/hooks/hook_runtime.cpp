/*
 * Validates a runner and timeout once, then fires phases with them, either as an awaitable or by
 * driving that same coroutine on a private event loop.
 */
#include "engine/core/hooks/hook_runtime.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

namespace tarvello {

HookRuntime::HookRuntime(std::shared_ptr<MandatoryHookRunner> runner, std::chrono::milliseconds timeout)
    : runner_(std::move(runner)), timeout_(timeout) {
  if (!runner_) throw std::invalid_argument("A hook runtime needs a runner");
  // Zero is refused too, so 1 ms is the shortest timeout accepted.
  if (timeout_.count() <= 0) throw std::invalid_argument("Hook timeout_ms must be positive");
}

asio::awaitable<void> HookRuntime::fire(HookPhase phase, RuntimeEvent event, ToolExecutionContext context) const {
  // Made before it is awaited: GCC 12 destroys temporaries of a co_await
  // expression twice.
  auto run = runner_->run(phase, std::move(event), timeout_, std::move(context));
  co_await std::move(run);
}

void HookRuntime::fire_blocking(HookPhase phase, RuntimeEvent event) const {
  asio::io_context io;
  std::exception_ptr failure;
  // Only queued here; io.run() returns after the handler has stored the outcome, so its reference
  // to the local stays valid.
  asio::co_spawn(io, fire(phase, std::move(event)), [&failure](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace tarvello
