#include "engine/llm/cancellation.h"

#if __has_include("engine/core/graph/cancel_token.h")
#include "engine/core/graph/cancel_token.h"
#define TARVELLO_HAVE_CANCEL_TOKEN 1
#endif

namespace tarvello {

bool cancel_requested(const std::shared_ptr<graph::CancelToken>& token) noexcept {
#ifdef TARVELLO_HAVE_CANCEL_TOKEN
  return token && token->is_cancelled();
#else
  return false;
#endif
}

std::function<bool()> cancel_check(std::shared_ptr<graph::CancelToken> token) {
  if (!token) return {};
  return [token = std::move(token)] { return cancel_requested(token); };
}

}  // namespace tarvello
