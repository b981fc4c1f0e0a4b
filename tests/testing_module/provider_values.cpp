// Provider values that only the provider runtime produces (completions,
// failures, outcomes, messages with native state), made for the tests from
// their canonical JSON form, and a window on the SDK's JSON parser.
#include "module/common.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/base/provider_outcome.h"
#include "sdk/codecs/value_codec.h"
#include "sdk/core/limits.h"
#include "sdk/transport/sse.h"

namespace codecs = ovra::codecs;

namespace {

tarvello::ProviderOutcome outcome_from_text(const std::string& text) {
  return std::make_shared<const ovra::Outcome>(codecs::outcome_from_json(codecs::from_text(text)));
}

}  // namespace

void init_provider_testing(py::module_& m) {
  m.def("make_outcome", &outcome_from_text, "text"_a);
  // None entries stay empty handles.
  m.def(
      "make_outcomes",
      [](const std::vector<std::optional<std::string>>& texts) {
        std::vector<tarvello::ProviderOutcome> out;
        for (const auto& t : texts) out.push_back(t ? outcome_from_text(*t) : nullptr);
        return out;
      },
      "texts"_a);
  // The same engine outcome converted twice.
  m.def("make_outcome_twice", [](const std::string& text) {
    auto outcome = outcome_from_text(text);
    return py::make_tuple(py::cast(outcome), py::cast(outcome));
  });
  // A completion holding messages built in Python.
  m.def(
      "make_completion_outcome",
      [](std::vector<ovra::Message> messages) {
        ovra::Completion completion;
        completion.messages = std::move(messages);
        return tarvello::make_provider_outcome(std::move(completion));
      },
      "messages"_a);
  m.def("outcome_to_text", [](const tarvello::ProviderOutcome& o) {
    if (!o) throw py::value_error("no outcome");
    return codecs::to_text(codecs::outcome_to_json(*o));
  });
  m.def("outcome_address",
        [](const tarvello::ProviderOutcome& o) { return reinterpret_cast<std::uintptr_t>(o.get()); });
  m.def("outcome_use_count", [](const tarvello::ProviderOutcome& o) { return o.use_count(); });
  m.def("make_message", [](const std::string& text) { return codecs::message_from_json(codecs::from_text(text)); });
  m.def("message_to_text",
        [](const ovra::Message& message) { return codecs::to_text(codecs::message_to_json(message)); });
  // The SDK parser under its limits: the document's text, or ValueError with
  // the parser's reason.
  m.def("sdk_json_parse", [](const std::string& text) {
    auto parsed = ovra::json::parse(text, ovra::kJsonLimits);
    if (auto* err = std::get_if<ovra::json::ParseError>(&parsed)) throw py::value_error(err->message);
    return py::bytes(std::get<ovra::json::Document>(parsed).root().dump());
  });

  // The SSE decoder fed `data` in reads of `chunk` bytes: the events as
  // (type, data, id) byte triples and whether the stream was cut inside one;
  // ValueError when a limit is exceeded.
  m.def(
      "sse_decode",
      [](const py::bytes& data, std::size_t chunk, std::uint64_t max_line, std::uint64_t max_event) {
        std::string bytes = data;
        ovra::transport::SseLimits limits;
        limits.max_line_bytes = max_line;
        limits.max_event_bytes = max_event;
        ovra::transport::SseDecoder decoder(limits);
        py::list events;
        auto on_event = [&](const ovra::transport::SseEvent& e) {
          events.append(py::make_tuple(py::bytes(std::string(e.type)), py::bytes(std::string(e.data)),
                                       py::bytes(std::string(e.id))));
        };
        try {
          chunk = std::max<std::size_t>(chunk, 1);
          for (std::size_t at = 0; at < bytes.size(); at += chunk)
            decoder.feed(std::string_view(bytes).substr(at, chunk), on_event);
        } catch (const ovra::transport::TransportError& e) {
          throw py::value_error(e.what());
        }
        bool cut = decoder.finish();
        return py::make_tuple(events, cut);
      },
      "data"_a, "chunk"_a, "max_line"_a = 1 << 20, "max_event"_a = 1 << 20);
}
