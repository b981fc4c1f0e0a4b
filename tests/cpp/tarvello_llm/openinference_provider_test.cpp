/*
 * Checks that a provider wrapped in OpenInferenceProvider records a call in a span and still gives
 * the caller the inner provider's events, outcome or exception. A request goes through
 * FakeProvider::prepare to FakeSender, which reports two chunks to the observer and then answers
 * as its reply field says. The tracer and span doubles write what they are told into a Record,
 * which the tests read after the call. A span opens when a prepared request is sent, not when it
 * is prepared, and a borrowed span is left for its owner to end.
 */
#include "engine/llm/openinference_provider.h"

#include <map>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "engine/llm/provider_errors.h"

namespace openinference_provider_test {

using namespace tarvello;
using namespace tarvello::llm;

namespace {

// Holds what one span was told. It lives outside the span, so it can still be read after the span
// object is destroyed.
struct Record {
  std::string name;
  // The variant keeps the type each attribute was set with, so std::get in a test throws if, say,
  // a count was recorded as a double.
  std::map<std::string, std::variant<std::string, std::int64_t, double, bool>> attributes;
  std::vector<std::string> chunks;
  std::string status;  // "", "ok" or "error: <message>"
  bool ended = false;
  bool fail_ok = false;
};

class RecordingSpan : public llm::Span {
 public:
  // Keeps a reference, so the Record must outlive the span and must not move.
  explicit RecordingSpan(Record& r) : r_(r) {}
  void set_attribute(std::string_view k, std::string_view v) override {
    // Key and value are copied because the viewed text need not outlive the call.
    r_.attributes[std::string(k)] = std::string(v);
  }
  void set_attribute(std::string_view k, std::int64_t v) override { r_.attributes[std::string(k)] = v; }
  void set_attribute(std::string_view k, double v) override { r_.attributes[std::string(k)] = v; }
  void set_attribute(std::string_view k, bool v) override { r_.attributes[std::string(k)] = v; }
  void add_event(std::string_view name, std::string_view chunk) override {
    EXPECT_EQ(name, llm::kChunkEvent);
    r_.chunks.emplace_back(chunk);
  }
  void set_ok() override {
    // Throws before the status is written, so what a later set_error stores is what remains.
    if (r_.fail_ok) throw std::runtime_error("exporter down");
    r_.status = "ok";
  }
  void set_error(std::string_view m) override { r_.status = "error: " + std::string(m); }
  void end() override { r_.ended = true; }

 private:
  Record& r_;
};

class RecordingTracer : public llm::Tracer {
 public:
  std::vector<Record> spans;  // reserved so references stay valid
  // A 17th span could reallocate the vector and leave the earlier spans' references dangling; the
  // tests here open at most one per tracer.
  RecordingTracer() { spans.reserve(16); }
  std::unique_ptr<llm::Span> start_span(std::string_view name) override {
    spans.emplace_back();
    spans.back().name = name;
    return std::make_unique<RecordingSpan>(spans.back());
  }
};

enum class Reply { Text, Failure, Throw, ObserverThrow };

// Sends nothing: reports two chunks to the observer, then answers as told.
class FakeSender : public PreparedSender {
 public:
  Reply reply = Reply::Text;
  ProviderOutcome send(PreparedProviderRequest request) const override {
    // The observer travels inside the prepared request. It may be empty, and calling an empty
    // std::function would throw, hence the check below.
    const auto& observe = request.parts().on_event;
    for (std::string_view chunk : {"Hel", "lo"}) {
      ovra::PartDelta d;
      d.bytes = chunk;
      if (observe) observe(d);
    }
    // Comes after both chunks were reported, so the exception meets a span that is already open
    // and partly filled.
    if (reply == Reply::Throw) throw std::runtime_error("wire broke");
    if (reply == Reply::Failure) {
      ovra::Failure f;
      f.error.kind = ovra::ErrorKind::Overloaded;
      f.error.safe_message = "HTTP 529: busy";
      return make_provider_outcome(std::move(f));
    }
    ovra::Completion c;
    ovra::Message m;
    m.role = ovra::Role::Assistant;
    m.parts.push_back(ovra::Text{"Hello"});
    c.messages.push_back(std::move(m));
    c.usage.input_total = ovra::Count{7};
    c.usage.output_total = ovra::Count{2};
    c.usage.total = ovra::Count{9};
    return make_provider_outcome(std::move(c));
  }
};

class FakeProvider : public Provider {
 public:
  std::shared_ptr<FakeSender> sender = std::make_shared<FakeSender>();
  std::string get_name() const override { return "fake"; }
  std::string_view family() const override { return "openai.chat"; }
  PreparedProviderRequest prepare(ProviderRequest request) const override {
    PreparedProviderRequest::Parts p;
    p.family = request.family;
    p.model = request.model;
    p.mode = request.mode;
    p.encoded_body = "{}";
    p.sender = sender;
    // Without this hand-over the sender would have no observer to report to, and no chunk would
    // reach the span or the caller.
    p.on_event = std::move(request.on_event);
    p.observer_limits = request.observer_limits;
    return PreparedProviderRequest(std::move(p));
  }
};

ProviderRequest user_request(const Provider& provider) {
  ovra::Message m;
  m.role = ovra::Role::User;
  m.parts.push_back(ovra::Text{"hi"});
  ProviderControls controls;
  controls.temperature = 0.5;
  // The system text is given as a control, not as a message, yet the trace lists it as input
  // message 0 and moves "hi" to index 1.
  controls.system = "be brief";
  return make_provider_request(provider, "m-1", {m}, {}, controls, ProviderMode::Stream);
}

// The wrapper is declared last because it is constructed from inner and tracer. Its null third
// argument means there is no span to borrow, so it starts its own from the tracer.
struct Fixture : ::testing::Test {
  std::shared_ptr<FakeProvider> inner = std::make_shared<FakeProvider>();
  RecordingTracer tracer;
  llm::OpenInferenceProvider traced{inner, tracer, nullptr, "llm.complete"};
};

using OpenInference = Fixture;

TEST_F(OpenInference, RecordsRequestChunksUsageAndOk) {
  std::vector<std::string> seen;
  auto request = user_request(traced);
  request.on_event = [&](const ovra::StreamEvent& e) { seen.emplace_back(std::get<ovra::PartDelta>(e).bytes); };
  auto outcome = traced.invoke(std::move(request));
  ASSERT_EQ(tracer.spans.size(), 1u);
  const Record& r = tracer.spans[0];
  EXPECT_EQ(r.name, "llm.complete");
  EXPECT_EQ(r.chunks, (std::vector<std::string>{"Hel", "lo"}));
  // The caller's observer and the span both get the full stream: tracing adds a listener and does
  // not replace the caller's.
  EXPECT_EQ(seen, r.chunks);
  EXPECT_EQ(r.status, "ok");
  EXPECT_TRUE(r.ended);
  auto str = [&](const char* k) { return std::get<std::string>(r.attributes.at(k)); };
  EXPECT_EQ(str("openinference.span.kind"), "LLM");
  // The expected name agrees with the family "openai.chat", not with get_name(), which answers
  // "fake".
  EXPECT_EQ(str("llm.provider"), "openai");
  EXPECT_EQ(str("llm.model_name"), "m-1");
  EXPECT_EQ(str("llm.input_messages.0.message.role"), "system");
  EXPECT_EQ(str("llm.input_messages.0.message.content"), "be brief");
  EXPECT_EQ(str("llm.input_messages.1.message.role"), "user");
  EXPECT_EQ(str("llm.input_messages.1.message.content"), "hi");
  EXPECT_EQ(str("llm.output_messages.0.message.content"), "Hello");
  EXPECT_EQ(str("output.value"), "Hello");
  // Temperature and stream mode appear here; the system text does not, as it is already recorded
  // as a message.
  EXPECT_EQ(str("llm.invocation_parameters"), R"({"temperature":0.5,"stream":true})");
  EXPECT_TRUE(std::get<bool>(r.attributes.at("tarvello.provider.stream")));
  EXPECT_EQ(std::get<std::int64_t>(r.attributes.at("llm.token_count.total")), 9);
}

TEST_F(OpenInference, FailureOutcomeSetsErrorStatus) {
  inner->sender->reply = Reply::Failure;
  auto outcome = traced.invoke(user_request(traced));
  // A provider failure is a returned value, not an exception: the caller gets it unchanged while
  // the span takes its safe_message as the error status.
  ASSERT_TRUE(std::holds_alternative<ovra::Failure>(*outcome));
  const Record& r = tracer.spans.at(0);
  EXPECT_EQ(r.status, "error: HTTP 529: busy");
  EXPECT_EQ(std::get<std::string>(r.attributes.at("tarvello.provider.error_kind")), "Overloaded");
  EXPECT_TRUE(r.ended);
}

TEST_F(OpenInference, ExceptionEndsSpanWithErrorAndPropagates) {
  inner->sender->reply = Reply::Throw;
  EXPECT_THROW(traced.invoke(user_request(traced)), std::runtime_error);
  const Record& r = tracer.spans.at(0);
  EXPECT_EQ(r.status, "error: wire broke");
  EXPECT_TRUE(r.ended);
}

TEST(OpenInferenceProvider, TracerFailureAfterTheSendKeepsTheOutcome) {
  auto inner = std::make_shared<FakeProvider>();
  Record record;
  record.fail_ok = true;
  // Hands out a span over a Record made beforehand, so fail_ok can be set before the call;
  // RecordingTracer creates its records only inside start_span.
  struct OneSpan : llm::Tracer {
    Record& r;
    explicit OneSpan(Record& into) : r(into) {}
    std::unique_ptr<llm::Span> start_span(std::string_view) override { return std::make_unique<RecordingSpan>(r); }
  } tracer(record);
  llm::OpenInferenceProvider traced(inner, tracer, nullptr, "llm.complete");
  try {
    traced.invoke(user_request(traced));
    FAIL() << "expected ProviderOutcomeError";
  } catch (const ProviderOutcomeError& e) {
    // The answer had already arrived when the tracer failed, so the error carries both: the
    // completion as its outcome and the tracer's exception as its cause.
    ASSERT_TRUE(e.outcome() && std::holds_alternative<ovra::Completion>(*e.outcome()));
    EXPECT_THROW(std::rethrow_exception(e.cause()), std::runtime_error);
  }
  // set_ok threw without storing a status, after which the wrapper reported that failure through
  // set_error and still ended the span.
  EXPECT_EQ(record.status, "error: exporter down");
  EXPECT_TRUE(record.ended);
}

TEST_F(OpenInference, CallerObserverLimitsDoNotCutTheTrace) {
  int seen = 0;
  auto request = user_request(traced);
  request.on_event = [&](const ovra::StreamEvent&) { ++seen; };
  // The limit binds the caller's observer alone: of the two chunks sent, the caller sees one and
  // the span records both.
  request.observer_limits.max_events = 1;
  traced.invoke(std::move(request));
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(tracer.spans.at(0).chunks.size(), 2u);
}

TEST_F(OpenInference, PreparedRequestIsTracedWhereverItIsDispatched) {
  auto prepared = traced.prepare(user_request(traced));
  EXPECT_TRUE(tracer.spans.empty());
  // The inner provider knows nothing of the tracer, so the tracing has to travel within the
  // prepared request for this dispatch to open a span.
  inner->dispatch(std::move(prepared));  // sent through the inner provider
  ASSERT_EQ(tracer.spans.size(), 1u);
  EXPECT_TRUE(tracer.spans[0].ended);
}

TEST_F(OpenInference, BorrowedSpanIsRecordedIntoButNotEnded) {
  Record outer;
  RecordingSpan span(outer);
  // The callback supplies an existing span, so the tracer is not asked for one. Status still goes
  // into it, but ending it is left to its owner.
  llm::OpenInferenceProvider nested(
      inner, tracer, [&]() -> llm::Span* { return &span; }, "llm.complete");
  nested.invoke(user_request(nested));
  EXPECT_TRUE(tracer.spans.empty());
  EXPECT_EQ(outer.status, "ok");
  EXPECT_FALSE(outer.ended);
}

TEST(OpenInferenceProvider, RefusesNullInner) {
  RecordingTracer tracer;
  // Refused at construction, so a null inner provider never gets as far as a call.
  EXPECT_THROW(llm::OpenInferenceProvider(nullptr, tracer, nullptr, "x"), std::invalid_argument);
}

}  // namespace

}  // namespace openinference_provider_test
