/*
 * Wraps a shared cancellation token in a check and a pollable closure, which keeps the token alive
 * while it is held.
 */
#include "engine/llm/cancellation.h"

#include "engine/core/base/cancel_token.h"

namespace tarvello::llm {

bool cancel_requested(const std::shared_ptr<CancelToken>& token) noexcept { return is_cancelled(token); }

std::function<bool()> cancel_check(std::shared_ptr<CancelToken> token) {
  if (!token) return {};
  return [token = std::move(token)] { return cancel_requested(token); };
}

}  // namespace tarvello::llm
