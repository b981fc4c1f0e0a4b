// Request-side values: the mode, routing preferences, the structured-output
// format, provider controls, observer limits, the retry policy and the
// provider request itself.
#include "module/common.h"

#include <chrono>
#include <cstdint>
#include <memory>

#include "bindings/provider_runtime/provider_bridge.h"
#include "bindings/provider_runtime/registration.h"
#include "module/sdk_json.h"
#include "engine/llm/provider_request.h"
#include "sdk/core/limits.h"
#include "sdk/core/request.h"

#include "engine/core/base/cancel_token.h"

namespace tarvello::pybind::provider_runtime {
namespace {

// Python objects of these classes use a shared_ptr holder, so C++ code can share ownership of the
// same instance.
template <class T>
using Class = py::class_<T, std::shared_ptr<T>>;

// Converts a Python value to an SDK document by way of JSON text, since the two JSON types have
// only the text in common here. The format is assigned in the last step, so a value refused along
// the way leaves the old schema in place. None clears it.
void set_schema(ovra::ResponseFormat& format, py::handle value) {
  if (value.is_none()) {
    format.schema.reset();
    return;
  }
  tarvello::json tree = python_to_json(value);
  std::string text;
  try {
    // A failure to serialize is turned into the same ValueError as a parse failure, so callers
    // have one error to handle for both.
    text = tree.dump();
  } catch (const tarvello::json::exception&) {
    throw py::value_error("Invalid response schema JSON");
  }
  // A value that Python could build may still be refused here, because the parser applies
  // kJsonLimits. The result is a variant, and get_if gives null when it does not hold a document.
  auto parsed = ovra::json::parse(text, ovra::kJsonLimits);
  auto* doc = std::get_if<ovra::json::Document>(&parsed);
  if (!doc) throw py::value_error("Invalid response schema JSON");
  format.schema = ovra::json::share(std::move(*doc));
}

// Each read goes through JSON text and json.loads, so it returns new Python objects. Editing a
// returned dict does not change the format; it has to be assigned back.
py::object get_schema(const ovra::ResponseFormat& format) {
  if (!format.schema) return py::none();
  return py::module_::import("json").attr("loads")(format.schema->root().dump());
}

// The steady clock does not jump when the wall clock is set, so deadlines built from it keep their
// length.
std::int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Stores an absolute deadline, so the time runs from this assignment and not from the moment the
// request is sent. None removes the deadline.
void set_timeout(tarvello::llm::ProviderRequest& r, std::optional<std::int64_t> value) {
  if (!value) {
    r.deadline.reset();
    return;
  }
  std::int64_t now = steady_now_ns();
  // The largest number of milliseconds that can be added to now without passing INT64_MAX
  // nanoseconds. With now at 1000000000, this is 9223372035854775807 / 1000000 = 9223372035854.
  std::uint64_t limit = (static_cast<std::uint64_t>(INT64_MAX) - static_cast<std::uint64_t>(now)) / 1000000u;
  // The cast turns a negative value into a huge one, -1 becoming 18446744073709551615, so one
  // comparison refuses both negative and oversized timeouts. Zero passes and gives a deadline that
  // is already due.
  if (static_cast<std::uint64_t>(*value) > limit)
    throw py::value_error("timeout_ms must be a representable nonnegative duration");
  // Neither the product nor the sum can overflow, because the value is within the limit computed
  // above.
  r.deadline = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(now + *value * 1000000));
}

// Returns the time left, not the value that was set. Fractions of a millisecond are cut off: a
// timeout of 5000 read half a millisecond later leaves 4999.5 and gives 4999. None means there is
// no deadline.
std::optional<std::int64_t> get_timeout(const tarvello::llm::ProviderRequest& r) {
  if (!r.deadline) return std::nullopt;
  // The clock is read once, so the test and the subtraction use the same instant and the result
  // cannot be negative.
  auto now = std::chrono::steady_clock::now();
  if (now >= *r.deadline) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(*r.deadline - now).count();
}

// Read gives a new object holding a copy; write copies the value in. (A
// direct field accessor would hand out a view into the record instead.)
template <class Cls, class Owner, class Field>
void def_copy(Cls& cls, const char* name, Field Owner::*field) {
  // The member pointer is captured by value, so both lambdas stay valid after def_copy returns.
  // The setter takes a complete value, which pybind11 has converted before the record is touched.
  cls.def_property(
      name, [field](const Owner& self) { return Field(self.*field); },
      [field](Owner& self, Field value) { self.*field = std::move(value); });
}

}  // namespace

void bind_request_formats(py::module_& m) {
  bind_enum<tarvello::llm::ProviderMode>(
      m, "ProviderMode",
      {{"Collect", tarvello::llm::ProviderMode::Collect}, {"Stream", tarvello::llm::ProviderMode::Stream}});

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
  // Registered inside the class, so Python sees it as ProviderResponseFormat.Kind. It precedes the
  // kind attribute, whose values need this enum.
  bind_enum<F::Kind>(format, "Kind", {{"JsonObject", F::Kind::JsonObject}, {"JsonSchema", F::Kind::JsonSchema}});
  format.def(py::init<>())
      .def_readwrite("kind", &F::kind)
      .def_readwrite("name", &F::name)
      .def_readwrite("description", &F::description)
      .def_readwrite("strict", &F::strict)
      .def_property("schema", &get_schema, &set_schema);
}

void bind_controls(py::module_& m) {
  using C = tarvello::llm::ProviderControls;
  Class<C> controls(m, "ProviderControls");
  controls.def(py::init<>());
  controls.def_readwrite("max_output_tokens", &C::max_output_tokens);
  controls.def_readwrite("max_tool_calls", &C::max_tool_calls);
  controls.def_readwrite("temperature", &C::temperature);
  controls.def_readwrite("top_p", &C::top_p);
  controls.def_readwrite("reasoning_effort", &C::reasoning_effort);
  controls.def_readwrite("reasoning_summary", &C::reasoning_summary);
  controls.def_readwrite("thinking_budget", &C::thinking_budget);
  controls.def_readwrite("include_thoughts", &C::include_thoughts);
  controls.def_readwrite("thinking_level", &C::thinking_level);
  controls.def_readwrite("thinking_summaries", &C::thinking_summaries);
  controls.def_readwrite("service_tier", &C::service_tier);
  controls.def_readwrite("required_tool", &C::required_tool);
  // From here some fields use def_copy. Changing the object that such a read returns leaves the
  // controls as they were until it is assigned back.
  def_copy(controls, "provider", &C::provider);
  def_copy(controls, "response_format", &C::response_format);
  controls.def_readwrite("store", &C::store);
  controls.def_readwrite("account_scope", &C::account_scope);
  controls.def_readwrite("system", &C::system);
  def_copy(controls, "chat_reasoning", &C::chat_reasoning);
  controls.def_readwrite("include_reasoning", &C::include_reasoning);
  controls.def_readwrite("usage_include", &C::usage_include);
  def_copy(controls, "models", &C::models);
  controls.def_readwrite("previous_response_id", &C::previous_response_id);
  def_copy(controls, "previous_response_history", &C::previous_response_history);
  controls.def_readwrite("parallel_tool_calls", &C::parallel_tool_calls);
  controls.def_readwrite("verbosity", &C::verbosity);
  controls.def_readwrite("truncation", &C::truncation);
  def_copy(controls, "responses_include", &C::responses_include);
  controls.def_readwrite("thinking_mode", &C::thinking_mode);
  controls.def_readwrite("output_effort", &C::output_effort);
  def_copy(controls, "cache_control", &C::cache_control);
  def_copy(controls, "messages_tool_choice", &C::messages_tool_choice);
  controls.def_readwrite("gemini_history_mode", &C::gemini_history_mode);
  controls.def_readwrite("gemini_thinking_level", &C::gemini_thinking_level);
  def_copy(controls, "safety_settings", &C::safety_settings);
  def_copy(controls, "gemini_tool_choice", &C::gemini_tool_choice);

  using L = tarvello::llm::ProviderObserverLimits;
  py::class_<L>(m, "ProviderObserverLimits")
      .def(py::init<>())
      .def_readwrite("max_events", &L::max_events)
      .def_readwrite("max_bytes", &L::max_bytes);
}

void bind_requests(py::module_& m) {
  using P = ovra::runtime::RetryPolicy;
  // The delays cross as whole milliseconds: 250 in Python becomes std::chrono::milliseconds(250),
  // and reading gives the count back.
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

  using R = tarvello::llm::ProviderRequest;
  // No constructor is bound, so Python obtains a request from make_provider_request and then
  // adjusts these attributes.
  py::class_<R> request(m, "ProviderRequest");
  request.def_readwrite("mode", &R::mode);
  // The request shares the token with Python, so cancelling it after the assignment still reaches
  // a running invoke, which links its own token to this one.
  request.def_readwrite("cancel_token", &R::cancel_token);
  request.def_readwrite("observer_limits", &R::observer_limits)
      .def_property(
          "messages", [](const R& r) { return tarvello::llm::provider_request_messages(r); },
          [](R& r, std::vector<ovra::Message> messages) {
            // Runs only after pybind11 has converted the whole list, so a list with one wrong
            // element raises and leaves the request's messages unchanged.
            tarvello::llm::set_provider_request_messages(r, std::move(messages));
          })
      .def_property(
          "on_event", [](const R& r) { return observer_to_python(r.on_event); },
          [](R& r, py::object observer) { r.on_event = provider_observer(std::move(observer)); })
      .def_property("timeout_ms", &get_timeout, &set_timeout);
  // To change one retry setting, read retry, edit the copy and assign it back.
  def_copy(request, "retry", &R::retry);
}

}  // namespace tarvello::pybind::provider_runtime
