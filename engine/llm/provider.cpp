/*
 * Takes a request from its description to its outcome. make_provider_request checks and assembles
 * it, a provider's prepare readies it, and dispatch hands it to the sender it carries. Requests
 * that were refused, have no sender or are already cancelled share one path, which tells the
 * observer and returns a failure outcome. The digest and token bound read only the prepared
 * request and send nothing.
 */
#include "engine/llm/provider.h"

#include <stdexcept>
#include <string_view>

#include "engine/core/canonical/canonical_json.h"
#include "engine/llm/cancellation.h"
#include "engine/llm/provider_errors.h"

namespace tarvello::llm {
namespace {

ProviderOutcome failure_outcome(ovra::Error error) {
  ovra::Failure failure;
  failure.error = std::move(error);
  return make_provider_outcome(std::move(failure));
}

ovra::Error error_of(ovra::ErrorKind kind, std::string message) {
  ovra::Error e;
  e.kind = kind;
  e.safe_message = std::move(message);
  // These errors arise before the sender is called, so NotSent holds.
  e.retry_class = ovra::RetryClass::Never;
  e.retry_safety = ovra::RetrySafety::NotSent;
  return e;
}

// A request that fails before it is sent still ends its observer's stream
// with the failure, as a sent one does.
ProviderOutcome refused(PreparedProviderRequest& request, ovra::Error error) {
  const auto& parts = request.parts();
  if (parts.on_event) {  // a terminal event, delivered whatever the observer's limits
    try {
      parts.on_event(ovra::StreamEvent{ovra::Fail{error}});
    } catch (...) {
      // Read before error is moved from: the order in which the arguments below are evaluated is
      // not specified.
      ovra::ErrorKind kind = error.kind;
      throw ProviderObserverError("provider observer failed", failure_outcome(std::move(error)),
                                  std::current_exception(), kind);
    }
  }
  return failure_outcome(std::move(error));
}

}  // namespace

bool PreparedProviderRequest::is_cancelled() const noexcept { return cancel_requested(p_.cancel_token); }

ProviderOutcome Provider::invoke(ProviderRequest request) const { return dispatch(prepare(std::move(request))); }

ProviderOutcome Provider::dispatch(PreparedProviderRequest request) const {
  // A refusal recorded while preparing comes first, so a request both refused and cancelled
  // reports the refusal.
  if (const ovra::Error* e = request.error()) return refused(request, *e);
  if (!request.parts().sender)
    return refused(request, error_of(ovra::ErrorKind::Misuse, "prepared request has no sender"));
  if (request.is_cancelled())
    return refused(request, error_of(ovra::ErrorKind::Cancelled, "request cancelled before it was sent"));
  // This copy keeps the sender alive while it runs. The request owns a reference too, but is moved
  // into send and may be destroyed there.
  auto sender = request.parts().sender;
  return sender->send(std::move(request));
}

std::string Provider::request_digest(const PreparedProviderRequest& request) {
  // The explicit length is needed, as a view built from the literal alone would be empty. The
  // separators keep family "ab" with model "c" apart from "a" with "bc".
  const std::string_view nul("\0", 1);
  return canonical::sha256_hex({request.family(), nul, request.model(), nul, request.encoded_body(), nul});
}

std::optional<std::uint64_t> Provider::conservative_token_upper_bound(const PreparedProviderRequest& request) {
  auto cap = request.max_output_tokens();
  if (!cap) return std::nullopt;
  std::uint64_t input = request.encoded_body().size();
  // Saturates instead of wrapping to a small bound. Normally the two add up: a 1000-byte body with
  // a cap of 500 gives 1500.
  if (*cap > UINT64_MAX - input) return UINT64_MAX;
  return input + *cap;
}

std::vector<ovra::Message> provider_request_messages(const ProviderRequest& request) { return request.messages; }

void set_provider_request_messages(ProviderRequest& request, std::vector<ovra::Message> messages) {
  request.messages = std::move(messages);
}

ProviderRequest make_provider_request(const Provider& provider, std::string model, std::vector<ovra::Message> messages,
                                      std::vector<ChatTool> tools, ProviderControls controls, ProviderMode mode) {
  if (model.empty()) throw std::invalid_argument("provider request needs a model");
  for (const auto& tool : tools)
    if (tool.name.empty()) throw std::invalid_argument("provider request tools need a name");
  // Deadline, retry policy, cancel token, observer and limits keep their defaults for the caller
  // to set afterwards.
  ProviderRequest r;
  r.family = std::string(provider.family());
  r.model = std::move(model);
  r.messages = std::move(messages);
  r.tools = std::move(tools);
  r.controls = std::move(controls);
  r.mode = mode;
  return r;
}

}  // namespace tarvello::llm
