#pragma once
// Polling a request's cancellation token without every user of a request
// depending on the token's own header.
#include <functional>
#include <memory>

namespace tarvello {
class CancelToken;
}  // namespace tarvello

namespace tarvello::llm {

// False for an empty token.
bool cancel_requested(const std::shared_ptr<CancelToken>& token) noexcept;

// A check the transport can poll; empty for an empty token.
std::function<bool()> cancel_check(std::shared_ptr<CancelToken> token);

}  // namespace tarvello::llm
