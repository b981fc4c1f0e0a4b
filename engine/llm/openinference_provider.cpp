/*
 * Wraps a provider so that sending a request it prepared is recorded on a span. prepare notes the
 * messages and sampling settings, lets the inner provider build the request, then puts a
 * TracedSender in place of its sender, holding on to the old one. On send, a span is borrowed from
 * the span source or started on the tracer, the request is recorded, a ChunkTap takes the
 * observer's place and the inner sender runs. The outcome or exception then decides the span's
 * status. The tracing settings are shared with those senders, so a prepared request can outlive
 * the provider object.
 */
#include "engine/llm/openinference_provider.h"

#include <cctype>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "engine/core/base/json.h"
#include "engine/llm/provider_errors.h"

namespace tarvello::llm {

struct OpenInferenceProvider::Tracing {
  Tracer& tracer;
  SpanSource span_source;
  std::string span_name;
};

namespace {

// What a traced call records of its request beyond what the prepared
// request itself carries: taken in prepare, before the inner provider
// consumes the request.
struct CallInfo {
  struct Message {
    std::string role;
    std::string content;
  };
  std::vector<Message> input;
  std::string invocation_parameters;  // JSON object
};

std::string lowercase(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for negative values other than EOF, which a plain char can hold for
  // non-ASCII bytes, hence the cast to unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Joins the text parts without a separator and skips other kinds, so a message made only of tool
// calls gives an empty string.
std::string text_of(const ovra::Message& message) {
  std::string text;
  for (const auto& part : message.parts)
    if (const auto* t = std::get_if<ovra::Text>(&part)) text += t->value;
  return text;
}

CallInfo describe(const ProviderRequest& request) {
  CallInfo info;
  info.input.reserve(request.messages.size() + 1);
  // The system prompt lives in the controls, not in the messages. It is recorded as message 0 and
  // shifts the rest by one: with a prompt and two messages, the messages get indexes 1 and 2.
  if (!request.controls.system.empty()) info.input.push_back({"system", request.controls.system});
  for (const auto& m : request.messages) info.input.push_back({lowercase(ovra::enum_name(m.role)), text_of(m)});
  json params = json::object();
  const auto& c = request.controls;
  // Settings the caller left unset are omitted rather than recorded with a default. A cap of 256
  // in collect mode gives max_tokens 256 and stream false, nothing else.
  if (c.max_output_tokens) params["max_tokens"] = *c.max_output_tokens;
  if (c.temperature) params["temperature"] = *c.temperature;
  if (c.top_p) params["top_p"] = *c.top_p;
  params["stream"] = request.mode == ProviderMode::Stream;
  info.invocation_parameters = params.dump(-1, ' ', false, json::error_handler_t::replace);
  return info;
}

// Counts above the signed 64-bit maximum are pinned to it; a bare cast would turn them negative.
std::int64_t clamp(std::uint64_t value) {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(value > max ? max : value);
}

void record_messages(Span& span, const std::string& prefix, const std::vector<CallInfo::Message>& messages) {
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // With the prefix "llm.input_messages." and i = 0, the role's key is
    // "llm.input_messages.0.message.role".
    std::string key = prefix + std::to_string(i) + ".message.";
    span.set_attribute(key + "role", messages[i].role);
    if (!messages[i].content.empty()) span.set_attribute(key + "content", messages[i].content);
  }
}

void record_request(Span& span, const PreparedProviderRequest& request, const CallInfo& info) {
  std::string_view family = request.family();
  span.set_attribute("openinference.span.kind", "LLM");
  // Keeps what precedes the first dot: "abc.chat" gives "abc". Without a dot, find returns npos
  // and substr keeps the whole family.
  span.set_attribute("llm.provider", family.substr(0, family.find('.')));
  span.set_attribute("llm.model_name", request.model());
  span.set_attribute("tarvello.provider.family", family);
  span.set_attribute("tarvello.provider.stream", request.mode() == ProviderMode::Stream);
  span.set_attribute("llm.invocation_parameters", info.invocation_parameters);
  record_messages(span, "llm.input_messages.", info.input);
}

void record_usage(Span& span, const ovra::Usage& usage) {
  auto count = [&](const char* key, const std::optional<ovra::Count>& c) {
    // A count that was not reported gets no attribute, which keeps it distinct from a reported
    // zero.
    if (c) span.set_attribute(key, clamp(c->value));
  };
  count("llm.token_count.prompt", usage.input_total);
  count("llm.token_count.completion", usage.output_total);
  count("llm.token_count.total", usage.total);
  count("llm.token_count.prompt_details.cache_read", usage.cache_read);
  count("llm.token_count.prompt_details.cache_write", usage.cache_write);
  count("llm.token_count.completion_details.reasoning", usage.reasoning);
}

void record_outcome(Span& span, const ProviderOutcome& outcome) {
  if (!outcome) {
    span.set_error("the provider returned no outcome");
    return;
  }
  std::vector<CallInfo::Message> output;
  std::string text;
  for (const auto& m : ovra::outcome_messages(*outcome)) {
    output.push_back({lowercase(ovra::enum_name(m.role)), text_of(m)});
    text += output.back().content;
  }
  record_messages(span, "llm.output_messages.", output);
  const auto& messages = ovra::outcome_messages(*outcome);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // Numbers the tool calls alone and restarts for each message: parts of text, call, call give
    // tool_calls.0 and tool_calls.1. The message index i matches the one record_messages used
    // above, so names land beside their message's role.
    std::size_t call = 0;
    for (const auto& part : messages[i].parts)
      if (const auto* t = std::get_if<ovra::ToolCall>(&part))
        span.set_attribute("llm.output_messages." + std::to_string(i) + ".message.tool_calls." +
                               std::to_string(call++) + ".tool_call.function.name",
                           t->name);
  }
  if (!text.empty()) {
    span.set_attribute("output.mime_type", "text/plain");
    span.set_attribute("output.value", text);
  }
  record_usage(span, ovra::outcome_usage(*outcome));
  // The status comes after messages and usage, so whatever a failed outcome holds of either is
  // still recorded.
  if (const auto* failure = std::get_if<ovra::Failure>(&*outcome)) {
    span.set_attribute("tarvello.provider.error_kind", ovra::enum_name(failure->error.kind));
    span.set_error(failure->error.safe_message);
  } else {
    span.set_ok();
  }
}

// The message a span's error status gets for an exception out of the call.
std::string message_of(const std::exception_ptr& error) {
  // Rethrowing is how an exception_ptr's type is recovered. ProviderOutcomeError derives from
  // std::runtime_error, so its handler must stand before the std::exception one; otherwise the
  // failure's safe_message would never be chosen over what().
  try {
    std::rethrow_exception(error);
  } catch (const ProviderOutcomeError& e) {
    if (e.outcome())
      if (const auto* failure = std::get_if<ovra::Failure>(&*e.outcome())) return failure->error.safe_message;
    return e.what();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// Sits in front of the caller's observer: every output chunk becomes a span
// event, whatever the caller's observer limits, which it applies itself to
// what it passes on.
struct ChunkTap {
  std::shared_ptr<Span> span;
  ProviderObserver caller;
  ProviderObserverBudget budget;

  void operator()(const ovra::StreamEvent& event) {
    const auto* delta = std::get_if<ovra::PartDelta>(&event);
    // Only content deltas become span events; deltas of other channels still go on to the caller.
    // The event is added first, so a chunk on which the caller's observer throws is recorded too.
    if (delta && delta->channel == ovra::DeltaChannel::Content) span->add_event(kChunkEvent, delta->bytes);
    if (caller && budget.admit(event)) caller(event);
  }
};

// Best effort: the failure the caller gets is the call's own, so a tracer
// that fails again while the span is closed is ignored.
void close_failed(Span& span, bool owned, const std::exception_ptr& error) noexcept {
  // Two separate try blocks: a failure to set the error must not keep an owned span from being
  // ended. An exception that escaped here would end the program, since the function is noexcept.
  try {
    span.set_error(message_of(error));
  } catch (...) {
  }
  if (owned) {
    try {
      span.end();
    } catch (...) {
    }
  }
}

class TracedSender : public PreparedSender {
 public:
  TracedSender(std::shared_ptr<const OpenInferenceProvider::Tracing> tracing,
               std::shared_ptr<const PreparedSender> inner, CallInfo info)
      : tracing_(std::move(tracing)), inner_(std::move(inner)), info_(std::move(info)) {}

  ProviderOutcome send(PreparedProviderRequest request) const override {
    const auto& t = *tracing_;
    std::shared_ptr<Span> span;
    bool owned = false;
    if (Span* borrowed = t.span_source ? t.span_source() : nullptr) {
      // The empty deleter leaves a borrowed span to its owner, and owned stays false so it is
      // never ended here. The owner must keep it alive until the send and its observer are done.
      span = std::shared_ptr<Span>(borrowed, [](Span*) {});
    } else {
      span = t.tracer.start_span(t.span_name);
      owned = true;
    }
    // With no span to write to, the request goes on untouched, with the caller's observer and
    // limits in place.
    if (!span) return inner_->send(std::move(request));

    ProviderOutcome outcome;
    try {
      // Must precede the send, which consumes the request.
      record_request(*span, request, info_);
      auto& parts = request.parts();
      // Braced initializers are evaluated left to right, and the budget copies the caller's limits
      // before the next line clears them. The tap is installed even when the caller has no
      // observer, so chunks are recorded either way.
      parts.on_event = ChunkTap{span, std::move(parts.on_event), ProviderObserverBudget(parts.observer_limits)};
      // From here the tap's budget enforces the caller's limits. Were they left on the request, a
      // limit of two events could also cut the span off after two.
      parts.observer_limits = {};
      outcome = inner_->send(std::move(request));
    } catch (...) {
      // The call's own exception goes on unchanged.
      close_failed(*span, owned, std::current_exception());
      throw;
    }
    try {
      record_outcome(*span, outcome);
      if (owned) span->end();
    } catch (...) {
      // The call was made (and maybe billed): a tracer failing now must not
      // lose its outcome, so the outcome leaves with the tracer's exception.
      std::exception_ptr error = std::current_exception();
      close_failed(*span, owned, error);
      throw ProviderOutcomeError("provider tracing failed", std::move(outcome), error);
    }
    return outcome;
  }

 private:
  std::shared_ptr<const OpenInferenceProvider::Tracing> tracing_;
  std::shared_ptr<const PreparedSender> inner_;
  CallInfo info_;
};

}  // namespace

OpenInferenceProvider::OpenInferenceProvider(std::shared_ptr<const Provider> inner, Tracer& tracer,
                                             SpanSource span_source, std::string span_name)
    : inner_(std::move(inner)) {
  if (!inner_) throw std::invalid_argument("OpenInferenceProvider needs an inner provider");
  // Tracing holds the tracer by reference, so sharing this object does not by itself keep the
  // tracer alive.
  tracing_ = std::make_shared<const Tracing>(Tracing{tracer, std::move(span_source), std::move(span_name)});
}

OpenInferenceProvider::~OpenInferenceProvider() = default;

std::string OpenInferenceProvider::get_name() const { return inner_->get_name(); }

std::string_view OpenInferenceProvider::family() const { return inner_->family(); }

const std::string& OpenInferenceProvider::span_name() const noexcept { return tracing_->span_name; }

PreparedProviderRequest OpenInferenceProvider::prepare(ProviderRequest request) const {
  // Has to run before the next line moves the request into the inner provider.
  CallInfo info = describe(request);
  PreparedProviderRequest prepared = inner_->prepare(std::move(request));
  auto& parts = prepared.parts();
  // A request without a sender stays without one, so valid() remains false and dispatch still
  // refuses it; no span is made for it.
  if (parts.sender) parts.sender = std::make_shared<TracedSender>(tracing_, std::move(parts.sender), std::move(info));
  return prepared;
}

}  // namespace tarvello::llm
