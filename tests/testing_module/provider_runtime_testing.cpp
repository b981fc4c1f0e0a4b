// A native provider whose sends throw the engine's provider outcome errors,
// so the tests can watch the module's translator turn each into its Python
// exception through the real Provider.invoke binding.
#include "module/common.h"

#include <memory>
#include <stdexcept>
#include <string>

#include "engine/llm/provider.h"
#include "engine/llm/provider_errors.h"

namespace {

// Throwing and catching at once yields a non-null exception_ptr whose exception holds its own copy
// of the message, so it outlives the argument.
std::exception_ptr stored(const std::string& message) {
  try {
    throw std::invalid_argument(message);
  } catch (...) {
    return std::current_exception();
  }
}

tarvello::ProviderOutcome sample_failure() {
  ovra::Failure f;
  f.error.kind = ovra::ErrorKind::QuotaExhausted;
  f.error.safe_message = "budget exhausted";
  return tarvello::make_provider_outcome(std::move(f));
}

// Picks the error by kind_ at send time. No path returns an outcome, and a kind that matches no
// branch, such as "other", reaches the bare error at the end.
class ThrowingSender : public tarvello::llm::PreparedSender {
 public:
  explicit ThrowingSender(std::string kind) : kind_(std::move(kind)) {}
  tarvello::ProviderOutcome send(tarvello::llm::PreparedProviderRequest) const override {
    // The two stored exceptions carry different texts, so a test can tell which one surfaced
    // where.
    if (kind_ == "budget")
      throw tarvello::llm::ProviderBudgetSettlementError("settlement failed", sample_failure(), stored("cause text"),
                                                         stored("dispatch text"));
    // Misuse differs from the QuotaExhausted kind inside the sample outcome, which keeps the two
    // distinguishable.
    if (kind_ == "observer")
      throw tarvello::llm::ProviderObserverError("observer failed", sample_failure(), nullptr, ovra::ErrorKind::Misuse);
    // Only the inner error carries an outcome. The outer one has a null outcome and holds the
    // inner as an exception_ptr, so the failure is reachable only through it.
    if (kind_ == "nested") {
      std::exception_ptr inner;
      try {
        throw tarvello::llm::ProviderOutcomeError("inner", sample_failure(), nullptr);
      } catch (...) {
        inner = std::current_exception();
      }
      throw tarvello::llm::ProviderOutcomeError("outer", nullptr, inner);
    }
    throw tarvello::llm::ProviderOutcomeError("bare outcome error", nullptr, nullptr);
  }

 private:
  std::string kind_;
};

class ThrowingProvider : public tarvello::llm::Provider {
 public:
  explicit ThrowingProvider(std::string kind) : sender_(std::make_shared<ThrowingSender>(std::move(kind))) {}
  std::string get_name() const override { return "throwing"; }
  // The view refers to a string literal, so it stays valid after the provider is gone.
  std::string_view family() const override { return "openai.chat"; }
  tarvello::llm::PreparedProviderRequest prepare(tarvello::llm::ProviderRequest request) const override {
    tarvello::llm::PreparedProviderRequest::Parts p;
    p.family = "openai.chat";
    p.model = request.model;
    // Every request prepared here gets the same sender, so the kind chosen at construction decides
    // how each send fails.
    p.sender = sender_;
    return tarvello::llm::PreparedProviderRequest(std::move(p));
  }

 private:
  std::shared_ptr<const ThrowingSender> sender_;
};

}  // namespace

void init_provider_runtime_testing(py::module_& m) {
  m.def(
      "throwing_provider",
      [](const std::string& kind) -> std::shared_ptr<tarvello::llm::Provider> {
        // The kind is not checked here; making a provider with an unknown one succeeds, and the
        // error appears only on send.
        return std::make_shared<ThrowingProvider>(kind);
      },
      "kind"_a);
}
