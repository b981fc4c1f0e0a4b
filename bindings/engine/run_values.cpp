// Run configuration, run metadata, retry policy, cache scope, run results.
#include "module/common.h"

#include <chrono>
#include <cstdint>

#include "bindings/engine/engine_topic.h"
#include "bindings/provider_runtime/provider_bridge.h"
#include "engine/core/graph/cache_scope.h"
#include "engine/core/base/cancel_token.h"
#include "engine/core/graph/retry_policy.h"
#include "engine/core/graph/run_config.h"
#include "engine/core/graph/run_metadata.h"
#include "engine/core/graph/run_result.h"
#include "engine/core/base/usage_accumulator.h"
#include "engine/llm/provider_loop_history.h"
#include "engine/llm/provider_outcomes.h"
#include "engine/llm/run_options.h"
#include "sdk/archive/native_archive.h"

namespace tarvello::pybind {
namespace {

using graph::RunConfig;
using graph::RunMetadata;
using graph::RunResult;
using TokenHandle = std::shared_ptr<CancelToken>;

// Any Python int from 0 to 2**64-1 (a bool counts as 0 or 1); the
// interpreter's own TypeError or OverflowError for anything else.
std::chrono::steady_clock::time_point deadline_from_python(py::handle timeout_ms) {
  // The conversion reports failure by returning the largest unsigned value, which is also a valid
  // input. Only the pending Python error tells the two apart, so line order matters: the value is
  // tested first and PyErr_Occurred decides. For example, 2**64-1 passes and -1 raises
  // OverflowError.
  const unsigned long long ms = PyLong_AsUnsignedLongLong(timeout_ms.ptr());
  if (ms == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
  // The clock is read here, so the timeout counts from the moment of assignment and not from the
  // start of a run. A metadata object built with 5000 ms and handed to a run two seconds later has
  // about three seconds left.
  return graph::deadline_from_timeout_ms(ms, std::chrono::steady_clock::now());
}

// The fields are bound straight to the C++ members. An assignment from Python gets pybind11's type
// conversion and nothing more: no range is checked at this level, and no field is compared with
// another.
void bind_retry_policy(py::module_& m) {
  using graph::RetryPolicy;
  py::class_<RetryPolicy>(m, "RetryPolicy",
                          "Runtime retry policy. It can be installed after compile and overridden per node; "
                          "graph-definition retry_policy remains the declarative default.")
      .def(py::init<>())
      .def_readwrite("max_retries", &RetryPolicy::max_retries)
      .def_readwrite("initial_delay_ms", &RetryPolicy::initial_delay_ms)
      .def_readwrite("backoff_multiplier", &RetryPolicy::backoff_multiplier)
      .def_readwrite("max_delay_ms", &RetryPolicy::max_delay_ms)
      .def_readwrite("jitter_pct", &RetryPolicy::jitter_pct);
}

void bind_cache_scope(py::module_& m) {
  bind_enum<graph::CacheScope>(
      m, "CacheScope", {{"Execution", graph::CacheScope::Execution}, {"Reusable", graph::CacheScope::Reusable}});
}

// Python hands in a relative timeout but the object stores an absolute point in time, so the
// original number cannot be read back; has_deadline only tells whether one is set, and stays true
// after it has passed. Calling set_timeout_ms again restarts the count from that call. It takes no
// None, which raises TypeError; clear_deadline is the way to remove a deadline.
void bind_run_metadata(py::module_& m) {
  py::class_<RunMetadata>(
      m, "RunMetadata",
      "Invocation metadata copied into RunContext. timeout_ms becomes an absolute monotonic deadline when assigned.")
      .def(py::init([](py::handle timeout_ms, std::string trace_id, std::string run_id, std::string owner_scope,
                       TokenHandle budget_cancel_token) {
             RunMetadata meta;
             // None leaves the deadline absent, which is different from 0: zero is converted like
             // any other number and sets a deadline. The conversion may throw, and since meta is
             // still a local then, no Python object comes into being.
             if (!timeout_ms.is_none()) meta.deadline = deadline_from_python(timeout_ms);
             meta.trace_id = std::move(trace_id);
             meta.run_id = std::move(run_id);
             meta.owner_scope = std::move(owner_scope);
             // None arrives here as a null pointer. A real token is shared with the Python object
             // rather than copied, so cancelling it from Python is seen through this metadata.
             meta.budget_cancel_token = std::move(budget_cancel_token);
             return meta;
           }),
           "timeout_ms"_a = py::none(), "trace_id"_a = "", "run_id"_a = "", "owner_scope"_a = "",
           "budget_cancel_token"_a = py::none())
      .def_readwrite("trace_id", &RunMetadata::trace_id)
      .def_readwrite("run_id", &RunMetadata::run_id)
      .def_readwrite("owner_scope", &RunMetadata::owner_scope)
      .def_readwrite("budget_cancel_token", &RunMetadata::budget_cancel_token)
      .def_property_readonly("has_deadline", [](const RunMetadata& self) { return self.deadline.has_value(); })
      // One positional parameter without a name: a keyword does not match.
      .def("set_timeout_ms", [](RunMetadata& self, py::handle value) { self.deadline = deadline_from_python(value); })
      .def("clear_deadline", [](RunMetadata& self) { self.deadline.reset(); });
}

// The container properties go through lambdas that return by value, so Python receives a copy of
// the trace and the messages and cannot alter the record by editing them. The JSON properties are
// converted again at each read; code that needs a large output several times should read it once
// and keep it.
void bind_run_status_and_result(py::module_& m) {
  bind_enum<graph::RunStatus>(m, "RunStatus",
                              {{"Completed", graph::RunStatus::Completed},
                               {"Interrupted", graph::RunStatus::Interrupted},
                               {"StepLimit", graph::RunStatus::StepLimit},
                               {"SafePoint", graph::RunStatus::SafePoint}});

  // Held by shared pointer so that `usage` can be a view that keeps its result alive.
  py::class_<RunResult, std::shared_ptr<RunResult>>(
      m, "RunResult",
      "Run completion record: serialized final state, interrupt info, checkpoint id, and "
      "execution trace.")
      .def(py::init<>())
      .def_property_readonly("output",
                             [](const RunResult& self) {
                               // The final channel values convert from where the run left them.
                               if (self.channels_apart())
                                 return json_to_python(self.output_members(), "channels", self.output_channels());
                               // When the channels are not held apart, the members already make up
                               // the whole output and no "channels" entry has to be supplied from
                               // elsewhere.
                               return json_to_python(self.output_members());
                             })
      .def_property_readonly("max_steps_exhausted", &RunResult::max_steps_exhausted,
                             "True when max_steps stopped execution while runnable work remained.")
      .def_readonly("interrupted", &RunResult::interrupted)
      .def_readonly("interrupt_node", &RunResult::interrupt_node)
      .def_property_readonly("interrupt_value",
                             [](const RunResult& self) { return json_to_python(self.interrupt_value); })
      .def_readonly("checkpoint_id", &RunResult::checkpoint_id)
      .def_property_readonly("execution_trace", [](const RunResult& self) { return self.execution_trace; })
      .def_property_readonly("native_messages", [](const RunResult& self) { return self.native_messages; })
      .def_property_readonly("provider_outcomes",
                             [](const RunResult& self) { return outcomes_to_python(self.provider_outcomes); })
      .def_property_readonly(
          "usage",
          [](const std::shared_ptr<RunResult>& self) { return std::shared_ptr<ovra::Usage>(self, &self->usage); },
          "Actual nullable cumulative provider reports, not conservative reservations.")
      .def_property_readonly("status", &RunResult::status)
      .def_property_readonly("safe_point_reached", &RunResult::safe_point_reached);
}

// One of the run's llm options (kept in the configuration's extension slot)
// as a property that reads and writes like a member bound with def_readwrite;
// each assignment replaces the options with a changed copy.
template <class T, class... Extra>
void def_llm_option(py::class_<RunConfig>& cls, const char* name, T llm::RunOptions::*member, const Extra&... extra) {
  // The getter returns T by value, so Python never holds a reference into an options object that a
  // later assignment may replace. Where T is a shared pointer, the copy still refers to the same
  // object. The member pointer is captured by value because the function lives on after
  // def_llm_option has returned.
  py::cpp_function get([member](const RunConfig& self) -> T { return llm::run_options(self).*member; },
                       py::is_method(cls));
  py::cpp_function set(
      [member](RunConfig& self, const T& value) {
        // This lambda borrows member and value from the enclosing call, so change_run_options must
        // run it before returning and must not store it.
        llm::change_run_options(self, [&](llm::RunOptions& o) { o.*member = value; });
      },
      py::is_method(cls));
  // Getter and setter are built by hand as methods of the class because the options are not
  // members of RunConfig, which def_readwrite would require. The extra arguments, such as a
  // docstring, are passed on to the property.
  cls.def_property(name, get, set, py::return_value_policy::reference_internal, extra...);
}

// A run may take at most max_steps super-steps: with none it would end
// StepLimit having run nothing, which reads like a graph that loops.
std::int32_t checked_max_steps(std::int32_t max_steps) {
  // Both the constructor and the max_steps setter come through this check, so Python cannot put a
  // value below 1 into the field: 1 is accepted, while 0 and -5 raise ValueError. A new way to set
  // the field from Python has to call it too.
  if (max_steps < 1)
    throw py::value_error("max_steps must be at least 1, not " + std::to_string(max_steps) +
                          ": it is how many super-steps the run may take (default 50)");
  // Returning the value lets callers check and assign in one expression. A refused value throws
  // before the assignment happens, so the setter leaves the earlier limit in place.
  return max_steps;
}

}  // namespace

void bind_run_settings(py::module_& m) {
  bind_retry_policy(m);
  bind_cache_scope(m);
  bind_run_metadata(m);
}

// The default for stream_mode is turned into a Python object while this function runs, so
// StreamMode must already be registered with pybind11; otherwise registering the constructor
// fails. The input property converts on reading and on writing, so assign a whole new dict to
// change it instead of editing the one that was read.
void bind_run_config(py::module_& m) {
  py::class_<RunConfig> cls(m, "RunConfig",
                            "Per-run configuration: thread_id, input dict, max_steps, stream_mode for run_stream(), "
                            "and resume_if_exists for multi-turn chat semantics.");
  // Thread id and input are taken as untyped handles so that a wrong first argument gets as far as
  // the check below. With a std::string parameter, pybind11 would reject the call during overload
  // resolution. RunConfig({"q": 1}) therefore raises a TypeError that names dict and shows the
  // keyword form.
  cls.def(py::init([](py::handle thread_id, py::handle input, std::int32_t max_steps, graph::StreamMode stream_mode,
                      bool resume_if_exists) {
            // The input given first is a common slip; the binding's own
            // overload dump would not say which argument is which.
            if (!PyUnicode_Check(thread_id.ptr()) && !PyBytes_Check(thread_id.ptr()))
              throw py::type_error(std::string("RunConfig's first argument is the thread id (a str), not ") +
                                   Py_TYPE(thread_id.ptr())->tp_name +
                                   "; pass the input by name: RunConfig(\"thread-1\", input={...})");
            // The configuration is filled as a local and returned at the end, so an input that
            // does not convert or a refused max_steps creates no half-filled object.
            RunConfig cfg;
            // A str is stored as its UTF-8 bytes, and a bytes object is taken over unchanged,
            // which is why the check above admits both.
            cfg.thread_id = py::cast<std::string>(thread_id);
            // The default dict is a single object made at registration and shared by all calls
            // that omit input. Converting it here gives the configuration a value of its own.
            cfg.input = python_to_channel_values(input);
            cfg.max_steps = checked_max_steps(max_steps);
            cfg.stream_mode = stream_mode;
            cfg.resume_if_exists = resume_if_exists;
            return cfg;
          }),
          "thread_id"_a = "", "input"_a = py::dict(), "max_steps"_a = 50, "stream_mode"_a = graph::StreamMode::ALL,
          "resume_if_exists"_a = false)
      .def_readwrite("thread_id", &RunConfig::thread_id)
      .def_property(
          "input", [](const RunConfig& self) { return json_to_python(self.input); },
          [](RunConfig& self, py::handle value) { self.input = python_to_channel_values(value); })
      .def_property(
          "max_steps", [](const RunConfig& self) { return self.max_steps; },
          [](RunConfig& self, std::int32_t value) { self.max_steps = checked_max_steps(value); })
      .def_readwrite("stream_mode", &RunConfig::stream_mode)
      // Read as new copies, never as views into the record: an assignment
      // replaces the whole list. None makes the history absent; a value that
      // does not load as a list of ProviderMessage changes nothing.
      .def_property(
          "provider_messages", [](const RunConfig& self) { return self.provider_messages; },
          [](RunConfig& self, std::optional<std::vector<ovra::Message>> messages) {
            // pybind11 has loaded the whole list before this body runs, so a bad element fails the
            // call while the old history is still in place. None arrives as an empty optional,
            // which differs from an empty list: that one stores a history with no messages.
            self.provider_messages = std::move(messages);
          },
          "Detached full typed history snapshot; assign to replace the messages channel only.")
      .def_property(
          "on_provider_event",
          [](const RunConfig& self) { return observer_to_python(llm::run_options(self).on_provider_event); },
          // The new observer is built first: a refused value keeps the old one.
          [](RunConfig& self, py::object value) {
            // The observer is built outside the change so that an exception from provider_observer
            // leaves the options untouched.
            llm::ProviderEventObserver observer = provider_observer(std::move(value));
            // The observer is moved out of the enclosing local, so the lambda is good for a single
            // run; a second one would install a moved-from observer.
            llm::change_run_options(self, [&](llm::RunOptions& o) { o.on_provider_event = std::move(observer); });
          })
      .def_readwrite(
          "resume_if_exists", &RunConfig::resume_if_exists,
          "Opt-in: when True and a checkpoint store is configured, engine.run/run_async/run_stream loads the "
          "latest checkpoint for thread_id (if any) and applies input on top before running. Default False "
          "preserves the historical fresh-start semantics. For HITL resume from an interrupted run, use "
          "engine.resume() instead.")
      .def_readwrite("usage", &RunConfig::usage,
                     "Optional UsageAccumulator (issue #88). Leave None and the engine makes one per run; supply "
                     "your own to total tokens across several runs on the same conversation.")
      .def_readwrite("cancel_token", &RunConfig::cancel_token,
                     "Optional cooperative cancellation handle. Construct a CancelToken, assign it here, and call "
                     "token.cancel() from another thread to stop engine.run() at the next cancellation point.");
  // These names look like plain attributes of RunConfig in Python, but each read and write goes
  // through the llm options. A new option needs only a member in RunOptions and one more line
  // here.
  def_llm_option(cls, "native_history_archive", &llm::RunOptions::native_history_archive);
  def_llm_option(cls, "provider_outcomes", &llm::RunOptions::provider_outcomes);
  def_llm_option(cls, "provider_loop_history", &llm::RunOptions::provider_loop_history);
  def_llm_option(cls, "model_token_budget", &llm::RunOptions::model_token_budget,
                 "Hard model-token ceiling enforced by budget-aware nodes. Zero disables it.");
}

// The binding function above has internal linkage, so this wrapper is what other binding sources
// can call.
void bind_run_results(py::module_& m) { bind_run_status_and_result(m); }

}  // namespace tarvello::pybind
