#pragma once
// The engine's one interface to language-model providers. A provider names
// itself, tells its wire family, and prepares requests; sending is done by the
// sender the prepared request carries, so a provider that only adjusts and
// delegates `prepare` sends through the provider it delegated to.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/base/provider_outcome.h"
#include "engine/llm/prepared_request.h"
#include "engine/llm/provider_request.h"

namespace tarvello::llm {

class Provider {
 public:
  virtual ~Provider() = default;
  virtual std::string get_name() const = 0;
  virtual std::string_view family() const = 0;
  virtual PreparedProviderRequest prepare(ProviderRequest request) const = 0;

  // prepare, then dispatch.
  ProviderOutcome invoke(ProviderRequest request) const;
  // Sends the prepared request. A refused or cancelled request gives a failure
  // outcome without touching the wire; an observer that throws gives
  // ProviderObserverError with the outcome so far and the observer's exception.
  ProviderOutcome dispatch(PreparedProviderRequest request) const;

  // SHA-256 (hex) of the family, model and admitted body: the same request
  // gives the same digest. Carries no credential.
  static std::string request_digest(const PreparedProviderRequest& request);
  // Input bytes (a token is at least one byte) plus the output cap; none
  // when the output is uncapped.
  static std::optional<std::uint64_t> conservative_token_upper_bound(const PreparedProviderRequest& request);
};

}  // namespace tarvello::llm
