// Request-side values: the mode, routing preferences, the structured-output
// format, provider controls, observer limits, the retry policy and the
// provider request itself.
#include <chrono>
#include <cstdint>
#include <memory>

#include "bindings/provider_runtime/provider_bridge.h"
#include "bindings/provider_runtime/registration.h"
#include "bindings/provider_types/sdk_json.h"
#include "engine/llm/provider_request.h"
#include "module/common.h"
#include "sdk/core/limits.h"
#include "sdk/core/request.h"

#include "engine/core/graph/cancel_token.h"

namespace tarvello::pybind::provider_runtime {
namespace {

template <class T>
using Class = py::class_<T, std::shared_ptr<T>>;

void set_schema(ovra::ResponseFormat& format, py::handle value) {
  if (value.is_none()) {
    format.schema.reset();
    return;
  }
  tarvello::json tree = python_to_json(value);
  std::string text;
  try {
    text = tree.dump();
  } catch (const tarvello::json::exception&) {
    throw py::value_error("Invalid response schema JSON");
  }
  auto parsed = ovra::json::parse(text, ovra::kJsonLimits);
  auto* doc = std::get_if<ovra::json::Document>(&parsed);
  if (!doc) throw py::value_error("Invalid response schema JSON");
  format.schema = ovra::json::share(std::move(*doc));
}

py::object get_schema(const ovra::ResponseFormat& format) {
  if (!format.schema) return py::none();
  return py::module_::import("json").attr("loads")(format.schema->root().dump());
}

std::int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void set_timeout(tarvello::ProviderRequest& r, std::optional<std::int64_t> value) {
  if (!value) {
    r.deadline.reset();
    return;
  }
  std::int64_t now = steady_now_ns();
  std::uint64_t limit = (static_cast<std::uint64_t>(INT64_MAX) - static_cast<std::uint64_t>(now)) / 1000000u;
  if (static_cast<std::uint64_t>(*value) > limit)
    throw py::value_error("timeout_ms must be a representable nonnegative duration");
  r.deadline = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(now + *value * 1000000));
}

std::optional<std::int64_t> get_timeout(const tarvello::ProviderRequest& r) {
  if (!r.deadline) return std::nullopt;
  auto now = std::chrono::steady_clock::now();
  if (now >= *r.deadline) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(*r.deadline - now).count();
}

}  // namespace

void bind_request_formats(py::module_& m) {
  py::enum_<tarvello::ProviderMode>(m, "ProviderMode")
      .value("Collect", tarvello::ProviderMode::Collect)
      .value("Stream", tarvello::ProviderMode::Stream);

  using R = ovra::OpenRouterRouting;
  Class<R>(m, "OpenRouterRouting")
      .def(py::init<>())
      .def_readwrite("zdr", &R::zdr)
      .def_readwrite("allow_fallbacks", &R::allow_fallbacks)
      .def_readwrite("require_parameters", &R::require_parameters)
      .def_readwrite("only", &R::only)
      .def_readwrite("order", &R::order)
      .def_readwrite("ignore", &R::ignore)
      .def_readwrite("data_collection", &R::data_collection);

  using F = ovra::ResponseFormat;
  Class<F> format(m, "ProviderResponseFormat");
  format.def(py::init<>())
      .def_readwrite("kind", &F::kind)
      .def_readwrite("name", &F::name)
      .def_readwrite("description", &F::description)
      .def_readwrite("strict", &F::strict)
      .def_property("schema", &get_schema, &set_schema);
  py::enum_<F::Kind>(format, "Kind").value("JsonObject", F::Kind::JsonObject).value("JsonSchema", F::Kind::JsonSchema);
}

void bind_controls(py::module_& m) {
  using C = tarvello::ProviderControls;
  Class<C>(m, "ProviderControls")
      .def(py::init<>())
      .def_readwrite("max_output_tokens", &C::max_output_tokens)
      .def_readwrite("max_tool_calls", &C::max_tool_calls)
      .def_readwrite("temperature", &C::temperature)
      .def_readwrite("top_p", &C::top_p)
      .def_readwrite("reasoning_effort", &C::reasoning_effort)
      .def_readwrite("reasoning_summary", &C::reasoning_summary)
      .def_readwrite("thinking_budget", &C::thinking_budget)
      .def_readwrite("include_thoughts", &C::include_thoughts)
      .def_readwrite("thinking_level", &C::thinking_level)
      .def_readwrite("thinking_summaries", &C::thinking_summaries)
      .def_readwrite("service_tier", &C::service_tier)
      .def_readwrite("required_tool", &C::required_tool)
      .def_readwrite("provider", &C::provider)
      .def_readwrite("response_format", &C::response_format)
      .def_readwrite("store", &C::store)
      .def_readwrite("account_scope", &C::account_scope)
      .def_readwrite("system", &C::system)
      .def_readwrite("chat_reasoning", &C::chat_reasoning)
      .def_readwrite("include_reasoning", &C::include_reasoning)
      .def_readwrite("usage_include", &C::usage_include)
      .def_readwrite("models", &C::models)
      .def_readwrite("previous_response_id", &C::previous_response_id)
      .def_readwrite("previous_response_history", &C::previous_response_history)
      .def_readwrite("parallel_tool_calls", &C::parallel_tool_calls)
      .def_readwrite("verbosity", &C::verbosity)
      .def_readwrite("truncation", &C::truncation)
      .def_readwrite("responses_include", &C::responses_include)
      .def_readwrite("thinking_mode", &C::thinking_mode)
      .def_readwrite("output_effort", &C::output_effort)
      .def_readwrite("cache_control", &C::cache_control)
      .def_readwrite("messages_tool_choice", &C::messages_tool_choice)
      .def_readwrite("gemini_history_mode", &C::gemini_history_mode)
      .def_readwrite("gemini_thinking_level", &C::gemini_thinking_level)
      .def_readwrite("safety_settings", &C::safety_settings)
      .def_readwrite("gemini_tool_choice", &C::gemini_tool_choice);

  using L = tarvello::ProviderObserverLimits;
  py::class_<L>(m, "ProviderObserverLimits")
      .def(py::init<>())
      .def_readwrite("max_events", &L::max_events)
      .def_readwrite("max_bytes", &L::max_bytes);
}

void bind_requests(py::module_& m) {
  using P = ovra::runtime::RetryPolicy;
  Class<P>(m, "ProviderRetryPolicy")
      .def(py::init<>())
      .def_readwrite("enabled", &P::enabled)
      .def_readwrite("allow_duplicate_billing_risk", &P::allow_duplicate_billing_risk)
      .def_readwrite("max_attempts", &P::max_attempts)
      .def_property(
          "base_delay_ms", [](const P& p) { return static_cast<std::int64_t>(p.base_delay.count()); },
          [](P& p, std::int64_t ms) { p.base_delay = std::chrono::milliseconds(ms); })
      .def_property(
          "max_delay_ms", [](const P& p) { return static_cast<std::int64_t>(p.max_delay.count()); },
          [](P& p, std::int64_t ms) { p.max_delay = std::chrono::milliseconds(ms); });

  using R = tarvello::ProviderRequest;
  py::class_<R> request(m, "ProviderRequest");
  request.def_readwrite("mode", &R::mode);
  request.def_readwrite("cancel_token", &R::cancel_token);
  request.def_readwrite("observer_limits", &R::observer_limits)
      .def_property(
          "messages", [](const R& r) { return tarvello::provider_request_messages(r); },
          [](R& r, std::vector<ovra::Message> messages) {
            tarvello::set_provider_request_messages(r, std::move(messages));
          })
      .def_property(
          "on_event", [](const R& r) { return observer_to_python(r.on_event); },
          [](R& r, py::object observer) { r.on_event = provider_observer(std::move(observer)); })
      .def_property("timeout_ms", &get_timeout, &set_timeout)
      .def_readwrite("retry", &R::retry);
}

}  // namespace tarvello::pybind::provider_runtime
