/*
 * Turns a provider request into an HTTP call for one vendor family and the reply into a completion
 * or a classified failure. prepare checks the request against the family's policy, encodes it and
 * stores any refusal in the prepared request instead of throwing it. Runtime::send then loops over
 * attempts: attempt_once runs the transport and the decoder, the decoder fills a
 * CompletionBuilder, and the Verdict says whether another attempt is allowed. The deadline, the
 * observer gate and the attempt evidence span the whole loop, while the builder and decoder are
 * made anew for each attempt. Descriptor, key, HTTP client and retry budget live in one Runtime
 * that prepared requests share.
 */
#include "engine/llm/schema_provider.h"

#include "sdk/core/text.h"

#include <cstdlib>
#include <sstream>
#include <utility>

#include "engine/llm/cancellation.h"
#include "engine/llm/provider_errors.h"
#include "sdk/codecs/completion_builder.h"
#include "sdk/codecs/family_codec.h"
#include "sdk/codecs/value_codec.h"
#include "sdk/core/text.h"
#include "sdk/transport/http_client.h"
#include "sdk/transport/retry.h"

namespace tarvello::llm {

using Clock = std::chrono::steady_clock;
namespace codecs = ovra::codecs;
namespace transport = ovra::transport;

namespace {

// Thrown through the transport when the caller's observer threw; the
// observer's own exception is kept aside and carried in the engine error.
struct ObserverStopped {};

// Passes stream events to the caller's observer within a budget and remembers the exception if the
// observer throws. It keeps a reference to the observer, so the request parts that own the
// observer must outlive the gate; in send both live until the call returns.
class ObserverGate {
 public:
  ObserverGate(const ProviderObserver& observer, const ProviderObserverLimits& limits)
      : observer_(observer), budget_(limits) {}

  void operator()(const ovra::StreamEvent& event) {
    // An event over the budget is dropped silently and the call goes on. With no observer the test
    // stops before admit, so nothing is counted.
    if (!observer_ || !budget_.admit(event)) return;
    try {
      observer_(event);
    } catch (...) {
      // The exception has to be captured inside this handler. ObserverStopped then unwinds through
      // the decoder and the transport as a type of its own, so send can tell an observer's failure
      // from a transport or decoding error.
      error_ = std::current_exception();
      throw ObserverStopped{};
    }
  }

  const std::exception_ptr& error() const noexcept { return error_; }

 private:
  const ProviderObserver& observer_;
  ProviderObserverBudget budget_;
  std::exception_ptr error_;
};

ovra::Error make_error(ovra::ErrorKind kind, std::string message, ovra::RetryClass retry_class,
                       ovra::RetrySafety safety) {
  ovra::Error e;
  e.kind = kind;
  e.safe_message = std::move(message);
  e.retry_class = retry_class;
  e.retry_safety = safety;
  return e;
}

// Maps a transport failure to the engine's error kinds. A stall and a network failure both become
// Transport, and the exception's text still tells them apart. The switch has no default, so a
// compiler can warn when an enumerator is added; the last return covers values outside the
// enumeration.
ovra::ErrorKind kind_of(transport::TransportErrorKind kind) {
  switch (kind) {
    case transport::TransportErrorKind::InvalidRequest: return ovra::ErrorKind::InvalidConfig;
    case transport::TransportErrorKind::Network: return ovra::ErrorKind::Transport;
    case transport::TransportErrorKind::DeadlineExceeded: return ovra::ErrorKind::DeadlineExceeded;
    case transport::TransportErrorKind::Stalled: return ovra::ErrorKind::Transport;
    case transport::TransportErrorKind::Cancelled: return ovra::ErrorKind::Cancelled;
    case transport::TransportErrorKind::ResponseTooLarge: return ovra::ErrorKind::ResourceLimit;
    case transport::TransportErrorKind::Protocol: return ovra::ErrorKind::ProtocolCorrupt;
  }
  return ovra::ErrorKind::Transport;
}

// Stream output drops trailing zeros, so a limit of 0.7 reads as 0.7 in a message, where
// std::to_string would write 0.700000.
std::string number_text(double value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// The limits the policy gives the family, checked before anything is sent:
// the vendor would refuse the same request only after a round trip.
void check_policy_limits(const ovra::descriptor::FamilyPolicy& policy, const std::string& model,
                         const ProviderControls& c) {
  // A family without a policy record is not checked at all, and below, a missing key or one of the
  // wrong type switches off just its own check.
  if (!policy.record) return;
  const ovra::json::Tree& record = policy.record->root().tree();
  auto number = [&](const char* key) -> std::optional<double> {
    auto it = record.find(key);
    if (it == record.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
  };
  auto within = [&](const char* key, const char* option, std::optional<double> value) {
    auto it = record.find(key);
    if (!value || it == record.end() || !it->is_array() || it->size() != 2 || !(*it)[0].is_number() ||
        !(*it)[1].is_number())
      return;
    double low = (*it)[0].get<double>(), high = (*it)[1].get<double>();
    // Both ends are included: for a range of [0, 2], 2 passes and 2.1 throws. Writing the test as
    // a negation also refuses NaN, because comparisons with NaN are false.
    if (!(*value >= low && *value <= high))
      throw std::invalid_argument(std::string(option) + " " + number_text(*value) + " is outside " + policy.family +
                                  "'s range [" + number_text(low) + ", " + number_text(high) + "]");
  };
  // Free-text options whose values the policy lists for the family (an
  // empty list lists none): another value would only come back refused.
  auto one_of = [&](const char* key, const char* option, const std::optional<std::string>& value) {
    auto it = record.find(key);
    // An unset option, a missing entry and an empty list all leave the option unrestricted.
    // Otherwise the loop returns at the first match and collects the names it passes for the error
    // message.
    if (!value || it == record.end() || !it->is_array() || it->empty()) return;
    std::string listed;
    for (const auto& v : *it) {
      if (!v.is_string()) continue;
      if (v.get_ref<const std::string&>() == *value) return;
      listed += (listed.empty() ? "" : ", ") + v.get<std::string>();
    }
    throw std::invalid_argument(std::string(option) + " \"" + *value + "\" is not one of " + policy.family +
                                "'s: " + listed);
  };
  one_of("service_tiers", "service_tier", c.service_tier);
  one_of("reasoning_efforts", "reasoning_effort", c.reasoning_effort);
  one_of("reasoning_summaries", "reasoning_summary", c.reasoning_summary);
  within("temperature_range", "temperature", c.temperature);
  within("top_p_range", "top_p", c.top_p);
  if (auto it = record.find("temperature_forbidden_model_prefixes");
      c.temperature && it != record.end() && it->is_array()) {
    // rfind with position 0 can match only at the start, which makes this a prefix test. A prefix
    // "abc" refuses a temperature for "abc-2" but not for "x-abc". The whole check applies only
    // when a temperature was given.
    for (const auto& prefix : *it)
      if (prefix.is_string() && model.rfind(prefix.get_ref<const std::string&>(), 0) == 0)
        throw std::invalid_argument("model " + model + " takes no temperature (" + policy.family +
                                    " models starting with \"" + prefix.get<std::string>() + "\")");
  }
  auto minimum = number("thinking_minimum");
  // The minimum itself is accepted: with a minimum of 1024, a budget of 1024 passes and 1023
  // throws.
  if (c.thinking_budget && minimum && static_cast<double>(*c.thinking_budget) < *minimum)
    throw std::invalid_argument("thinking_budget " + std::to_string(*c.thinking_budget) + " is below " + policy.family +
                                "'s minimum of " + number_text(*minimum));
  // Thinking counts as on when a budget is set or the mode is anything but Disabled. An unset mode
  // alone does not count, so such a request skips the top_p floor.
  bool thinking = c.thinking_budget || (c.thinking_mode && *c.thinking_mode != ovra::messages::ThinkingMode::Disabled);
  auto top_p_floor = number("thinking_top_p_minimum");
  // A floor of zero or less means no floor. With a floor of 0.95 and thinking on, a top_p of 0.9
  // throws, although the ordinary range check above may have let it through.
  if (thinking && c.top_p && top_p_floor && *top_p_floor > 0 && *c.top_p < *top_p_floor)
    throw std::invalid_argument("top_p " + number_text(*c.top_p) + " is below " + number_text(*top_p_floor) +
                                ", the least " + policy.family + " takes with thinking");
}

// The request in the codecs' terms: its messages and tools (taken from it)
// and every control, with the provider's defaults where it names none.
codecs::FamilyRequest family_request(ProviderRequest& request, const std::string& family,
                                     std::optional<std::uint64_t> max_output_tokens,
                                     const SchemaProvider::Defaults& defaults) {
  // Messages and tool parameters are moved out of the request, but the controls are copied,
  // because prepare reads previous_response_id from them after this call. Anything that needs the
  // messages or the tool schemas must run earlier.
  const auto& c = request.controls;
  codecs::FamilyRequest fr;
  fr.model = request.model;
  fr.messages = std::move(request.messages);
  for (auto& tool : request.tools) {
    codecs::ToolSpec spec{tool.name, tool.description, std::move(tool.parameters)};
    // A tool without parameters gets the schema of an object with no properties, so the codec
    // receives an object schema rather than null.
    if (spec.parameters.is_null()) spec.parameters = {{"type", "object"}, {"properties", json::object()}};
    fr.tools.push_back(std::move(spec));
  }
  fr.system = c.system;
  fr.max_output_tokens = max_output_tokens;
  fr.temperature = c.temperature;
  fr.top_p = c.top_p;
  fr.reasoning_effort = c.reasoning_effort;
  fr.service_tier = c.service_tier;
  fr.required_tool = c.required_tool;
  fr.previous_response_id = c.previous_response_id;
  fr.store = c.store;
  // The provider's default for store is applied to this one family, and only when the request left
  // it unset; an explicit false is kept.
  if (!fr.store && family == "openai.responses") fr.store = defaults.responses_store;
  fr.parallel_tool_calls = c.parallel_tool_calls;
  fr.response_format = c.response_format;
  // The request's routing replaces the default as a whole; the two are not merged.
  fr.routing = c.provider ? c.provider : defaults.provider;
  fr.stream = request.mode == ProviderMode::Stream;
  fr.max_tool_calls = c.max_tool_calls;
  fr.reasoning_summary = c.reasoning_summary;
  fr.thinking_budget = c.thinking_budget;
  fr.include_thoughts = c.include_thoughts;
  fr.thinking_level = c.thinking_level;
  fr.thinking_summaries = c.thinking_summaries;
  fr.chat_reasoning = c.chat_reasoning;
  fr.include_reasoning = c.include_reasoning;
  fr.usage_include = c.usage_include;
  fr.models = c.models;
  fr.verbosity = c.verbosity;
  fr.truncation = c.truncation;
  fr.responses_include = c.responses_include;
  fr.thinking_mode = c.thinking_mode;
  fr.output_effort = c.output_effort;
  fr.cache_control = c.cache_control;
  fr.messages_tool_choice = c.messages_tool_choice;
  fr.history_mode = c.gemini_history_mode;
  fr.gemini_thinking_level = c.gemini_thinking_level;
  fr.safety_settings = c.safety_settings;
  fr.gemini_tool_choice = c.gemini_tool_choice;
  return fr;
}

}  // namespace

// Holds what the sends of one provider share. SchemaProvider and the requests it prepared own it
// together, so a prepared request can still be sent after its provider is destroyed. It is used as
// const, apart from the HTTP client and the retry budget.
class SchemaProvider::Runtime : public PreparedSender {
 public:
  // Members are initialised in the order they are declared, and some read earlier ones:
  // family_policy needs the descriptor, and client and budget need the options. Keep that order
  // when adding members.
  Runtime(ovra::descriptor::ValidatedDescriptor d, ovra::runtime::Options o, Defaults send_defaults)
      : descriptor(std::make_shared<const ovra::descriptor::ValidatedDescriptor>(std::move(d))),
        options(std::move(o)),
        defaults(std::move(send_defaults)),
        family_policy(descriptor->family_policy()),
        client(transport::ClientConfig{options.transport, options.http_version, options.ca_file}),
        budget(options.retry_tokens, options.retry_tokens_per_second) {
    api_key = options.api_key;
    // Only the variable the policy names for this family, and only when the
    // descriptor asks for it.
    if (api_key.empty() && !descriptor->api_key_env.empty()) {
      // A key in the options wins over the environment. The variable is read once, at
      // construction, so a later change to it has no effect on this provider.
      if (const char* v = std::getenv(descriptor->api_key_env.c_str())) api_key = v;
    }
    // The key is written into a header line, where a line break would end the header early. A key
    // read with its trailing newline is therefore refused at construction.
    if (!ovra::descriptor::valid_header_value(api_key)) throw std::invalid_argument("the API key holds CR, LF or NUL");
    // Must follow the key lookup above, since the message depends on its result. prepare turns a
    // non-empty text into a refusal.
    missing_key = missing_key_message();
  }

  ProviderOutcome send(PreparedProviderRequest request) const override;

  // Every family's vendor wants a key (the policy names its variable): a
  // request without one would only come back as the vendor's 401, which does
  // not say which setting is missing. Empty when a key was found.
  std::string missing_key_message() const {
    const std::string& variable = family_policy.environment.api_key;
    // A family whose policy names no key variable is allowed to run without a key.
    if (!api_key.empty() || variable.empty()) return {};
    std::string text = "no API key for provider '" + descriptor->id + "' (family " + descriptor->family + "): ";
    // The advice depends on the descriptor: one that names no variable is told to add it, while
    // one that does is told that the variable is unset or empty.
    if (descriptor->api_key_env.empty())
      return text + "set ProviderRuntimeOptions.api_key, or name the variable in the descriptor (\"api_key_env\": \"" +
             variable + "\") and set it; the request was not sent";
    return text + "the descriptor reads " + variable +
           ", which is unset or empty; set it, or set ProviderRuntimeOptions.api_key; the request was not sent";
  }

  // --- stages of send ------------------------------------------------------

  // What one attempt ended with: no error (the completion is in the
  // builder), or the error and whether and when it may be retried.
  struct Verdict {
    std::optional<ovra::Error> error;
    // Speaks for this attempt alone. send also weighs the policy, the attempt count, the output
    // already seen and the shared budget.
    bool retry_allowed = false;
    std::optional<std::chrono::milliseconds> retry_after;

    // Not retryable.
    static Verdict of(std::optional<ovra::Error> error) {
      Verdict verdict;
      verdict.error = std::move(error);
      return verdict;
    }
  };

  transport::HttpRequest http_request(const PreparedProviderRequest::Parts& parts,
                                      std::optional<Clock::time_point> deadline, std::function<bool()> cancelled) const;
  std::unique_ptr<codecs::WireDecoder> decoder_for(codecs::CompletionBuilder& builder) const;
  // One attempt: sends, decodes and classifies the reply.
  Verdict attempt_once(const transport::HttpRequest& http, bool stream, codecs::WireDecoder& decoder,
                       codecs::CompletionBuilder& builder, ovra::AttemptEvidence& attempt,
                       const ovra::runtime::RetryPolicy& retry) const;
  Verdict status_failure(const transport::HttpResponse& response) const;
  static std::optional<std::chrono::milliseconds> retry_hint(const transport::HttpResponse& response,
                                                             const codecs::VendorError& vendor);
  template <typename Step>
  static void guarded(Step&& step);
  void collect_body(const transport::HttpResponse& response, codecs::WireDecoder& decoder) const;
  static std::optional<ovra::Error> unfinished(const codecs::WireDecoder& decoder,
                                               const codecs::CompletionBuilder& builder);
  static ovra::RetrySafety safety_of(const codecs::CompletionBuilder& builder);
  // The observer's notice that an attempt it saw events of was dropped.
  static ovra::json::DocumentPtr discarded(std::uint32_t number, const ovra::Error& error,
                                           std::chrono::milliseconds delay);
  static ProviderObserverError observer_failure(codecs::CompletionBuilder& builder,
                                                const ovra::AttemptEvidence& attempt, const ObserverGate& gate);
  static ProviderOutcomeError callback_failure(codecs::CompletionBuilder& builder, const ovra::AttemptEvidence& attempt,
                                               std::exception_ptr cause);

  // A vendor's text with the key taken out, in case it echoes it, as valid
  // UTF-8 cut on a character boundary.
  std::string redact(std::string text) const {
    // A key shorter than four characters could match ordinary text by chance and is left alone.
    // Concealing comes before the cut to 512, since cutting first could leave part of a key that
    // no longer matches.
    if (api_key.size() >= 4) ovra::conceal_secret(text, api_key);  // as sent and URL-encoded
    return ovra::to_valid_utf8(text, 512);
  }

  // Every error of an attempt passes here before anyone sees it (events,
  // spans, the outcome): whatever path carried vendor text into it.
  void scrub(ovra::Error& error) const {
    error.safe_message = redact(std::move(error.safe_message));
    error.vendor_code = redact(std::move(error.vendor_code));
  }

  transport::Headers headers(bool stream) const {
    transport::Headers h;
    h.push_back({"content-type", "application/json"});
    h.push_back({"accept", stream ? "text/event-stream" : "application/json"});
    const std::string& family = descriptor->family;
    if (!api_key.empty()) {
      // The family decides which header carries the key: a name of its own for anthropic.messages
      // and for names starting with "google.", a bearer token for the rest. An empty key adds no
      // header.
      if (family == "anthropic.messages")
        h.push_back({"x-api-key", api_key});
      else if (family.rfind("google.", 0) == 0)
        h.push_back({"x-goog-api-key", api_key});
      else
        h.push_back({"authorization", "Bearer " + api_key});
    }
    if (family_policy.header_version) h.push_back({"anthropic-version", *family_policy.header_version});
    // The descriptor's headers are appended, so one with a name used above is sent in addition to
    // it and does not replace it.
    for (const auto& extra : descriptor->headers) h.push_back({extra.name, extra.value});
    return h;
  }

  std::shared_ptr<const ovra::descriptor::ValidatedDescriptor> descriptor;
  ovra::runtime::Options options;
  Defaults defaults;
  // A reference obtained from the descriptor above, so the descriptor must be declared first and
  // stay unchanged for the life of this object.
  const ovra::descriptor::FamilyPolicy& family_policy;
  std::string api_key;
  std::string missing_key;
  // Mutable because send is const, yet uses connections and takes retry tokens. The budget is
  // shared, so failing calls of one provider draw on the same tokens.
  mutable transport::HttpClient client;
  mutable transport::RetryBudget budget;
};

ProviderOutcome SchemaProvider::Runtime::send(PreparedProviderRequest request) const {
  auto& parts = request.parts();
  std::optional<Clock::time_point> deadline = parts.deadline;
  // Fixed once, before the loop, so the timeout covers the attempts and the waits between them
  // together. A default timeout of zero leaves the call without a deadline.
  if (!deadline && options.default_timeout.count() > 0) deadline = Clock::now() + options.default_timeout;
  ovra::runtime::RetryPolicy retry = parts.retry.value_or(options.policy->retry);
  std::function<bool()> cancelled = cancel_check(parts.cancel_token);
  transport::Backoff backoff(retry.base_delay, retry.max_delay);
  // Lives outside the loop so that the observer's budget covers the whole call and does not start
  // afresh with each retry.
  ObserverGate gate(parts.on_event, parts.observer_limits);
  ovra::AttemptEvidence attempt;
  attempt.request_body_bytes = static_cast<std::int64_t>(parts.encoded_body.size());
  // Built once, so a retry sends the same body and headers under the same absolute deadline.
  const transport::HttpRequest http = http_request(parts, deadline, cancelled);

  for (;;) {
    ++attempt.attempts;
    // A new builder for each attempt keeps a dropped attempt's text out of the next one. std::ref
    // matters: a copied gate would spend its own budget and keep the observer's exception where
    // send cannot find it.
    codecs::CompletionBuilder builder(std::ref(gate), options.limits.semantic.max_parts,
                                      options.limits.semantic.max_content_bytes);
    builder.conceal(api_key);
    auto decoder = decoder_for(builder);
    try {
      Verdict verdict = attempt_once(http, parts.mode == ProviderMode::Stream, *decoder, builder, attempt, retry);
      if (!verdict.error) {
        builder.commit("http 2xx; attempts " + std::to_string(attempt.attempts));
        return make_provider_outcome(builder.take_completion(attempt));
      }
      ovra::Error& error = *verdict.error;
      // Done before the error is copied into the discarded notice, the builder or the failure, so
      // those see the concealed text.
      scrub(error);
      error.attempt = attempt;
      // Once output has reached the observer there is no retry, because a new attempt could repeat
      // or contradict it. With max_attempts at 3, failures of attempts 1 and 2 may be retried and
      // the third is final.
      bool more =
          retry.enabled && verdict.retry_allowed && attempt.attempts < retry.max_attempts && !builder.output_observed();
      // The budget is asked last, so a failure that would not be retried anyway costs no token.
      if (more && budget.try_acquire()) {
        auto delay = backoff.delay(attempt.attempts, verdict.retry_after);
        if (transport::wait_before_retry(delay, cancelled, deadline)) {
          // What the observer saw of this attempt is void: the next one
          // starts again from Begin.
          gate(ovra::RawWire{"attempt.discarded", discarded(attempt.attempts, error, delay)});
          continue;
        }
        // The wait also ends early for the deadline. In that case the attempt's own error is kept,
        // as it says more about the cause; only a cancellation replaces it. The function may be
        // empty, hence the first test.
        if (cancelled && cancelled())
          error = make_error(ovra::ErrorKind::Cancelled, "request cancelled while waiting to retry",
                             ovra::RetryClass::Never, error.retry_safety);
        // The replacement error above starts with empty evidence, so it is set again.
        error.attempt = attempt;
      }
      builder.fail(error);
      return make_provider_outcome(ovra::Failure{error, builder.take_partial()});
    } catch (const ObserverStopped&) {
      throw observer_failure(builder, attempt, gate);
    } catch (const ProviderOutcomeError&) {
      // An outcome error already carries its outcome, and the handler below would wrap it a second
      // time. The order of these handlers matters, as the last one takes anything.
      throw;
    } catch (...) {
      throw callback_failure(builder, attempt, std::current_exception());
    }
  }
}

transport::HttpRequest SchemaProvider::Runtime::http_request(const PreparedProviderRequest::Parts& parts,
                                                             std::optional<Clock::time_point> deadline,
                                                             std::function<bool()> cancelled) const {
  const auto& policy = *options.policy;
  transport::HttpRequest http;
  http.method = "POST";
  http.body = parts.encoded_body;
  http.headers = headers(parts.mode == ProviderMode::Stream);
  http.deadline = deadline;
  http.stall_timeout = policy.stall_timeout;
  http.connect_timeout = policy.connect_timeout;
  // Error replies have a limit of their own, so a large error page is not held to the size allowed
  // for an answer.
  http.max_response_bytes = options.limits.max_response_bytes;
  http.max_error_bytes = options.limits.max_error_bytes;
  http.cancelled = std::move(cancelled);
  // The two parts are joined as they are and no slash is added, so the base URL and the codec's
  // path must fit together.
  http.url = descriptor->base_url + parts.path;
  return http;
}

std::unique_ptr<codecs::WireDecoder> SchemaProvider::Runtime::decoder_for(codecs::CompletionBuilder& builder) const {
  return codecs::make_decoder(
      descriptor->family, builder, family_policy.stop_reasons,
      std::max<std::uint64_t>(options.limits.sse.max_event_bytes, options.limits.max_response_bytes),
      options.limits.semantic.max_json_depth);
}

SchemaProvider::Runtime::Verdict SchemaProvider::Runtime::attempt_once(const transport::HttpRequest& http, bool stream,
                                                                       codecs::WireDecoder& decoder,
                                                                       codecs::CompletionBuilder& builder,
                                                                       ovra::AttemptEvidence& attempt,
                                                                       const ovra::runtime::RetryPolicy& retry) const {
  try {
    transport::HttpResponse response;
    // Set before the call, since an exception thrown during it cannot show whether the bytes went
    // out. The transport handler below corrects it.
    attempt.request_may_have_left = true;
    if (stream) {
      response = client.stream(http, options.limits.sse, [&](const transport::SseEvent& e) {
        // Decoder errors leave this callback as WireError and are turned into a verdict by the
        // last handler, while an observer's exception passes through to send.
        guarded([&] { decoder.event(e.type, e.data, codecs::EventHints{e.padding, e.backslash_free}); });
        // The answer ends where the vendor ended it or reported its error:
        // the transfer ends there too, whether or not the server (or a proxy)
        // keeps the body open. What follows is not read.
        if (decoder.settled()) throw transport::StopStream{};
      });
      // Tells the decoder that no more events follow, so it can settle its state before unfinished
      // asks whether the answer is complete.
      decoder.end_of_stream();
    } else {
      response = client.collect(http);
    }
    attempt.response_head_seen = response.status > 0;
    // Tested before the body is decoded as an answer: a refusal has another shape and would
    // otherwise be reported as a corrupt reply.
    if (!response.ok()) return status_failure(response);
    // Covers a collect as well as a stream request that was answered with plain JSON. Events of a
    // real stream have already been decoded in the callback.
    if (!response.event_stream) guarded([&] { collect_body(response, decoder); });
    return Verdict::of(unfinished(decoder, builder));
  } catch (const transport::TransportError& e) {
    // InvalidRequest is the one kind taken to mean that nothing was sent; after the others the
    // vendor may have received the request.
    attempt.request_may_have_left = e.kind() != transport::TransportErrorKind::InvalidRequest;
    // A stream that stopped moving (or closed badly) after the answer it
    // carries had ended owes nothing more that matters: the answer stands.
    if (stream) {
      decoder.end_of_stream();
      if (decoder.finished() && !decoder.vendor_error()) {
        // The exception skipped the assignment made after a normal return, but a finished answer
        // proves that a response had begun.
        attempt.response_head_seen = true;
        return Verdict{};
      }
    }
    Verdict verdict;
    verdict.error =
        make_error(kind_of(e.kind()), e.what(),
                   e.is_transient() ? ovra::RetryClass::Transient : ovra::RetryClass::Never, safety_of(builder));
    // After a broken connection the vendor may have done the work already, and sending again could
    // be billed twice. Even a transient failure is therefore retried only when the policy accepts
    // that risk.
    verdict.retry_allowed = e.is_transient() && retry.allow_duplicate_billing_risk;
    return verdict;
  } catch (const codecs::WireError& e) {
    // A reply that cannot be decoded is not retried, whatever the retry policy says, because
    // Verdict::of leaves retry_allowed false.
    return Verdict::of(make_error(e.kind, e.what(), ovra::RetryClass::Never, safety_of(builder)));
  }
}

// Runs a decoder step. A vendor value of an unexpected type that a decoder
// read without checking is a corrupt reply like any other, never an
// exception of the JSON library reaching the caller.
template <typename Step>
void SchemaProvider::Runtime::guarded(Step&& step) {
  // Only the JSON library's exceptions are translated. WireError, ObserverStopped and others pass
  // through unchanged, which the handlers further up rely on.
  try {
    step();
  } catch (const ovra::json::Tree::exception&) {
    throw codecs::WireError(ovra::ErrorKind::ProtocolCorrupt,
                            "the provider's reply holds a value of an unexpected type");
  }
}

// A reply with a status outside 2xx: the vendor's own error, retryable as the
// policy says for its status.
SchemaProvider::Runtime::Verdict SchemaProvider::Runtime::status_failure(
    const transport::HttpResponse& response) const {
  const auto& policy = *options.policy;
  auto vendor = codecs::parse_error_body(descriptor->family, response.body);
  std::string message = "HTTP " + std::to_string(response.status);
  if (!vendor.message.empty()) message += ": " + redact(vendor.message);
  Verdict verdict;
  verdict.retry_allowed = policy.retryable_status(response.status);
  // The safety is RejectedBeforeOutput because the vendor answered with an error status instead of
  // an answer. Unlike a transport failure, such a retry does not need the duplicate billing
  // setting.
  ovra::Error e = make_error(policy.kind_for_status(response.status), std::move(message),
                             verdict.retry_allowed ? ovra::RetryClass::Transient : ovra::RetryClass::Never,
                             ovra::RetrySafety::RejectedBeforeOutput);
  e.http_status = static_cast<std::int32_t>(response.status);
  e.vendor_code = redact(vendor.code);
  verdict.retry_after = retry_hint(response, vendor);
  if (verdict.retry_after) e.retry_after_ms = verdict.retry_after->count();
  // The vendor's own word on whether the same request may succeed wins over
  // the status, as its official clients take it.
  if (const std::string* should = response.header("x-should-retry")) {
    // A status the policy would retry is final with "false", and one it would not retry becomes
    // retryable with "true". Any other value leaves the policy's choice. The class is set again so
    // that the error agrees with the flag.
    if (*should == "true") verdict.retry_allowed = true;
    if (*should == "false") verdict.retry_allowed = false;
    e.retry_class = verdict.retry_allowed ? ovra::RetryClass::Transient : ovra::RetryClass::Never;
  }
  verdict.error = std::move(e);
  return verdict;
}

// How long the vendor asks the caller to wait: retry-after-ms (fractions of
// a millisecond allowed), else Retry-After, else Google's RetryInfo detail.
std::optional<std::chrono::milliseconds> SchemaProvider::Runtime::retry_hint(const transport::HttpResponse& response,
                                                                             const codecs::VendorError& vendor) {
  if (const std::string* ms = response.header("retry-after-ms")) {
    char* end = nullptr;
    double value = std::strtod(ms->c_str(), &end);
    // The whole text must be a number between 0 and 24 hours, that is 86400000 ms. "1500.7" gives
    // 1500, while "15s", a negative value or NaN falls through to the next hint.
    if (end != ms->c_str() && *end == '\0' && value >= 0 && value <= 24.0 * 3600 * 1000)
      return std::chrono::milliseconds(static_cast<std::int64_t>(value));
  }
  // A value that cannot be parsed does not end the search, so the detail from the error body still
  // gets its turn.
  if (const std::string* ra = response.header("retry-after"))
    if (auto delay = transport::parse_retry_after(*ra)) return delay;
  if (vendor.retry_delay_ms) return std::chrono::milliseconds(*vendor.retry_delay_ms);
  return std::nullopt;
}

// A whole JSON body (a collect, or a stream request answered without an
// event stream) handed to the decoder at once.
void SchemaProvider::Runtime::collect_body(const transport::HttpResponse& response,
                                           codecs::WireDecoder& decoder) const {
  // The size limit is the body's own length plus one, so the parser does not refuse a body for its
  // size; the transport's limit has already applied. Nesting depth is still bounded here.
  auto parsed = ovra::json::parse(response.body,
                                  ovra::json::Limits{response.body.size() + 1, options.limits.semantic.max_json_depth,
                                                     /*wide_numbers=*/true});
  if (auto* pe = std::get_if<ovra::json::ParseError>(&parsed)) throw codecs::malformed_json(*pe);
  decoder.collect(ovra::json::share(std::move(std::get<ovra::json::Document>(parsed))));
}

// A 2xx reply that still failed: an error the vendor sent inside the body or
// stream, or a stream that ended before the vendor said it had finished.
std::optional<ovra::Error> SchemaProvider::Runtime::unfinished(const codecs::WireDecoder& decoder,
                                                               const codecs::CompletionBuilder& builder) {
  // Asked first, because a stream that stopped at a vendor error may not count as finished, and
  // the vendor's reason would be lost behind a plain truncation.
  if (decoder.vendor_error()) return *decoder.vendor_error();
  if (!decoder.finished()) {
    return make_error(ovra::ErrorKind::Truncated, "the stream ended before the provider finished",
                      ovra::RetryClass::Never, safety_of(builder));
  }
  return std::nullopt;
}

ovra::json::DocumentPtr SchemaProvider::Runtime::discarded(std::uint32_t number, const ovra::Error& error,
                                                           std::chrono::milliseconds delay) {
  // Sent after the wait has succeeded, so an observer gets it only when another attempt really
  // follows. A first attempt refused with 429 and a wait of 500 ms gives attempt 1, http_status
  // 429 and delay_ms 500.
  ovra::json::Tree payload = {{"attempt", number},
                              {"error", error.safe_message},
                              {"http_status", error.http_status},
                              {"delay_ms", delay.count()}};
  return ovra::json::share(ovra::json::Document::copy_of(ovra::json::Value(payload)));
}

ovra::RetrySafety SchemaProvider::Runtime::safety_of(const codecs::CompletionBuilder& builder) {
  // Used where the request may have reached the vendor. Without visible output the answer is still
  // PossiblyAccepted, never that nothing was sent.
  return builder.output_observed() ? ovra::RetrySafety::OutputObserved : ovra::RetrySafety::PossiblyAccepted;
}

ProviderObserverError SchemaProvider::Runtime::observer_failure(codecs::CompletionBuilder& builder,
                                                                const ovra::AttemptEvidence& attempt,
                                                                const ObserverGate& gate) {
  ovra::Error e = make_error(ovra::ErrorKind::Misuse, "the request's observer raised; the call was stopped",
                             ovra::RetryClass::Never, safety_of(builder));
  e.attempt = attempt;
  auto outcome = make_provider_outcome(ovra::Failure{e, builder.take_partial()});
  // The outcome keeps the partial answer and its evidence, and gate.error() hands the caller the
  // observer's original exception.
  return ProviderObserverError("provider observer failed", std::move(outcome), gate.error(), e.kind);
}

// Anything else a callback of ours threw (a resolver, for one) ends the call
// with its own exception attached.
ProviderOutcomeError SchemaProvider::Runtime::callback_failure(codecs::CompletionBuilder& builder,
                                                               const ovra::AttemptEvidence& attempt,
                                                               std::exception_ptr cause) {
  // The thrown type says nothing about how far the request got, so the error is final and the
  // vendor may have accepted it.
  ovra::Error e = make_error(ovra::ErrorKind::Transport, "a transport callback failed", ovra::RetryClass::Never,
                             ovra::RetrySafety::PossiblyAccepted);
  e.attempt = attempt;
  auto outcome = make_provider_outcome(ovra::Failure{e, builder.take_partial()});
  return ProviderOutcomeError("provider transport callback failed", std::move(outcome), std::move(cause));
}

SchemaProvider::SchemaProvider(ovra::descriptor::ValidatedDescriptor descriptor, ovra::runtime::Options options,
                               Defaults defaults)
    : runtime_(std::make_shared<const Runtime>(std::move(descriptor), std::move(options), std::move(defaults))) {}

SchemaProvider::~SchemaProvider() = default;

std::string SchemaProvider::get_name() const { return runtime_->descriptor->id; }

std::string_view SchemaProvider::family() const { return runtime_->descriptor->family; }

// Does all checks and encoding without touching the network. A bad request comes back as a
// prepared request whose error is set, and exceptions other than std::invalid_argument leave the
// method.
PreparedProviderRequest SchemaProvider::prepare(ProviderRequest request) const {
  const auto& rt = *runtime_;
  const auto& d = *rt.descriptor;
  PreparedProviderRequest::Parts p;
  p.family = d.family;
  p.model = request.model;
  p.mode = request.mode;
  p.descriptor = rt.descriptor;
  // Shares ownership of the Runtime, which keeps its client, key and descriptor alive until the
  // request is gone.
  p.sender = runtime_;
  p.deadline = request.deadline;
  p.retry = request.retry;
  p.cancel_token = std::move(request.cancel_token);
  p.on_event = std::move(request.on_event);
  p.observer_limits = request.observer_limits;

  const auto& c = request.controls;
  // The family's default fills in when the request names no limit, and may itself be unset. The
  // encoder gets this same value, so the prepared parts and the body agree.
  p.max_output_tokens = c.max_output_tokens ? c.max_output_tokens : rt.family_policy.default_max_output_tokens;
  try {
    if (request.family != d.family)
      throw std::invalid_argument("the request was made for family \"" + request.family + "\"");
    const auto& res = d.policy->resources();
    // Counts are checked before encoding, while the messages are still in the request, and spare
    // the work of encoding an oversized one. The limit in bytes can be tested only on the finished
    // body.
    if (request.messages.size() > res.request_messages) throw std::invalid_argument("too many messages");
    if (request.tools.size() > res.request_tools) throw std::invalid_argument("too many tools");
    check_policy_limits(rt.family_policy, request.model, request.controls);
    const codecs::FamilyRequest fr = family_request(request, d.family, p.max_output_tokens, rt.defaults);
    auto encoded = codecs::encode_request(d.family, fr);
    if (encoded.body.size() > res.request_bytes) throw std::invalid_argument("request body too large");
    p.encoded_body = std::move(encoded.body);
    p.path = std::move(encoded.path);
    // Set when the request continues a response by its id, and only for the two families named
    // here.
    p.requires_native_custody =
        c.previous_response_id.has_value() && (d.family == "openai.responses" || d.family == "google.interactions");
  } catch (const std::invalid_argument& e) {
    auto error = std::make_shared<ovra::Error>();
    error->kind = ovra::ErrorKind::InvalidRequest;
    error->safe_message = e.what();
    error->retry_class = ovra::RetryClass::Never;
    // NotSent tells the caller that the vendor never saw this request, so a corrected one can be
    // made without a risk of duplicates.
    error->retry_safety = ovra::RetrySafety::NotSent;
    p.error = std::move(error);
  }
  // Without a key the vendor could only answer 401, which names no setting:
  // the request is refused here, never sent (so never traced either).
  if (!p.error && !rt.missing_key.empty()) {
    // An error in the request itself takes precedence: a request with too many messages and no key
    // reports the messages.
    p.error = std::make_shared<ovra::Error>(make_error(ovra::ErrorKind::InvalidConfig, rt.missing_key,
                                                       ovra::RetryClass::Never, ovra::RetrySafety::NotSent));
  }
  return PreparedProviderRequest(std::move(p));
}

}  // namespace tarvello::llm
