#pragma once
// Exceptions through which a provider call's outcome leaves the engine when
// the call cannot simply return it.
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/core/base/provider_outcome.h"
#include "sdk/core/enums.h"

namespace tarvello::llm {

class ProviderOutcomeError : public std::runtime_error {
 public:
  ProviderOutcomeError(const std::string& message, ProviderOutcome outcome, std::exception_ptr cause)
      : std::runtime_error(message), outcome_(std::move(outcome)), cause_(std::move(cause)) {}

  const ProviderOutcome& outcome() const noexcept { return outcome_; }
  const std::exception_ptr& cause() const noexcept { return cause_; }

 private:
  ProviderOutcome outcome_;
  std::exception_ptr cause_;
};

// The request's observer threw: the call was stopped.
class ProviderObserverError : public ProviderOutcomeError {
 public:
  ProviderObserverError(const std::string& message, ProviderOutcome outcome, std::exception_ptr cause,
                        ovra::ErrorKind kind)
      : ProviderOutcomeError(message, std::move(outcome), std::move(cause)), kind_(kind) {}

  ovra::ErrorKind error_kind() const noexcept { return kind_; }

 private:
  ovra::ErrorKind kind_;
};

// The call's cost could not be settled against its budget.
class ProviderBudgetSettlementError : public ProviderOutcomeError {
 public:
  ProviderBudgetSettlementError(const std::string& message, ProviderOutcome outcome, std::exception_ptr cause,
                                std::exception_ptr dispatch_error)
      : ProviderOutcomeError(message, std::move(outcome), std::move(cause)),
        dispatch_error_(std::move(dispatch_error)) {}

  const std::exception_ptr& dispatch_error() const noexcept { return dispatch_error_; }

 private:
  std::exception_ptr dispatch_error_;
};

}  // namespace tarvello::llm
