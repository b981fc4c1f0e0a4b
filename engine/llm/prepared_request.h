#pragma once
// A request a provider has prepared: the admitted wire body and descriptor,
// plus the per-call settings it was prepared with. Move-only and sent at most
// once; the sender that prepared it travels with it, so whoever dispatches it
// (the preparing provider or one that wraps it) uses that provider's wire.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/base/provider_outcome.h"
#include "engine/llm/provider_request.h"
#include "sdk/core/result.h"
#include "sdk/descriptor/descriptor.h"

namespace tarvello::llm {

class PreparedProviderRequest;

// What sends a prepared request: implemented by native providers.
class PreparedSender {
 public:
  virtual ~PreparedSender() = default;
  virtual ProviderOutcome send(PreparedProviderRequest request) const = 0;
};

class PreparedProviderRequest {
 public:
  struct Parts {
    std::string family;
    std::string model;
    std::string encoded_body;
    std::string path;  // where the body goes, relative to the descriptor's base URL
    ProviderMode mode = ProviderMode::Collect;
    std::optional<std::uint64_t> max_output_tokens;
    bool requires_native_custody = false;
    std::shared_ptr<const ovra::Error> error;  // set: the request was refused while preparing
    std::shared_ptr<const ovra::descriptor::ValidatedDescriptor> descriptor;
    std::shared_ptr<const PreparedSender> sender;
    // Per-call settings carried over from the request.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::optional<ovra::runtime::RetryPolicy> retry;
    std::shared_ptr<CancelToken> cancel_token;
    ProviderObserver on_event;
    ProviderObserverLimits observer_limits;
  };

  explicit PreparedProviderRequest(Parts parts) : p_(std::move(parts)) {}
  PreparedProviderRequest(PreparedProviderRequest&&) noexcept = default;
  PreparedProviderRequest& operator=(PreparedProviderRequest&&) noexcept = default;
  PreparedProviderRequest(const PreparedProviderRequest&) = delete;
  PreparedProviderRequest& operator=(const PreparedProviderRequest&) = delete;

  bool valid() const noexcept { return !p_.error && p_.sender != nullptr; }
  const ovra::Error* error() const noexcept { return p_.error.get(); }
  ProviderMode mode() const noexcept { return p_.mode; }
  bool is_cancelled() const noexcept;
  std::optional<std::uint64_t> max_output_tokens() const noexcept { return p_.max_output_tokens; }
  bool requires_native_custody() const noexcept { return p_.requires_native_custody; }
  std::string_view family() const noexcept { return p_.family; }
  std::string_view model() const noexcept { return p_.model; }
  // Sensitive: the admitted wire body. Holds no credential (those are added
  // as headers when the request is sent).
  std::string_view encoded_body() const noexcept { return p_.encoded_body; }
  const ovra::descriptor::ValidatedDescriptor* admitted_descriptor() const noexcept { return p_.descriptor.get(); }

  const Parts& parts() const noexcept { return p_; }
  Parts& parts() noexcept { return p_; }

 private:
  Parts p_;
};

}  // namespace tarvello::llm
