// Generated-artifact providers: the three enumerations, the value records, and
// the blocking execute bridge over native artifact providers.
#include "module/common.h"

#include <memory>
#include <optional>
#include <vector>

#include "engine/core/base/cancel_token.h"
#include "engine/llm/artifacts.h"
#include "module/interruptible_call.h"
#include "module/topics.h"

namespace tarvello::pybind {
namespace {

// Enumeration fields are read by value: a member read earlier must not change
// when the field is assigned afterwards.
template <class T, class E>
void def_enum(py::class_<T>& cls, const char* name, E T::*field) {
  // The member pointer is captured by value, so one helper serves each record type. The getter's
  // return type is deduced as E, not E&, and that is what makes the copy: after k = event.kind,
  // assigning event.kind leaves k as it was.
  cls.def_property(
      name, [field](const T& self) { return self.*field; }, [field](T& self, E value) { self.*field = value; });
}

// JSON fields cross through the converters: a new Python object on every read,
// and a refused value leaves the stored one unchanged.
template <class T>
void def_json(py::class_<T>& cls, const char* name, json T::*field) {
  // Because each read builds a new object, artifact.metadata["k"] = 1 changes a temporary and is
  // lost. To change one key, read the value, edit it and assign it back.
  cls.def_property(
      name, [field](const T& self) { return json_to_python(self.*field); },
      [field](T& self, py::handle value) { self.*field = python_to_json(value); });
}

// The strings are the member names Python sees, and a value added to a native enumeration has to
// be listed here as well. This runs before bind_records, which uses OneShot as a default argument.
void bind_enumerations(py::module_& m) {
  bind_enum<llm::ArtifactExecutionMode>(m, "ArtifactExecutionMode",
                                        {{"OneShot", llm::ArtifactExecutionMode::OneShot},
                                         {"Stream", llm::ArtifactExecutionMode::Stream},
                                         {"LongRunning", llm::ArtifactExecutionMode::LongRunning}},
                                        "How a generated-artifact provider delivers its result.");
  bind_enum<llm::ArtifactOperationStatus>(m, "ArtifactOperationStatus",
                                          {{"Queued", llm::ArtifactOperationStatus::Queued},
                                           {"Running", llm::ArtifactOperationStatus::Running},
                                           {"Succeeded", llm::ArtifactOperationStatus::Succeeded},
                                           {"Failed", llm::ArtifactOperationStatus::Failed},
                                           {"Cancelled", llm::ArtifactOperationStatus::Cancelled},
                                           {"TimedOut", llm::ArtifactOperationStatus::TimedOut}},
                                          "Provider-neutral lifecycle state of a generated-artifact operation.");
  bind_enum<llm::ArtifactEventKind>(m, "ArtifactEventKind",
                                    {{"Progress", llm::ArtifactEventKind::Progress},
                                     {"Artifact", llm::ArtifactEventKind::Artifact},
                                     {"State", llm::ArtifactEventKind::State}},
                                    "Incremental event kind emitted by a streaming artifact provider.");
}

// The order matters: pybind11 converts default arguments to Python objects at the moment of
// binding, so ArtifactPollPolicy has to be registered before the ArtifactRequest constructor that
// defaults to one. Artifact comes first because events and operations carry it.
void bind_records(py::module_& m) {
  py::class_<llm::Artifact> artifact(m, "Artifact", "Durable reference to generated content. Bytes remain at `uri`.");
  // A call without arguments matches this first constructor and takes the native defaults; the
  // keyword form below is used once at least one argument is given. size_bytes is unsigned, so a
  // negative number is refused with TypeError.
  artifact.def(py::init<>())
      .def(py::init([](std::string identity, std::string uri, std::string media_type, std::uint64_t size_bytes,
                       py::handle metadata) {
             llm::Artifact a;
             // Converted first, as the step that depends on what the caller passed: if it raises,
             // no artifact is returned. The default dict is one object shared by all calls, but it
             // is just read here, so artifacts do not share metadata.
             a.metadata = python_to_json(metadata);
             a.identity = std::move(identity);
             a.uri = std::move(uri);
             a.media_type = std::move(media_type);
             a.size_bytes = size_bytes;
             return a;
           }),
           "identity"_a = "", "uri"_a = "", "media_type"_a = "", "size_bytes"_a = 0, "metadata"_a = py::dict())
      .def_readwrite("identity", &llm::Artifact::identity)
      .def_readwrite("uri", &llm::Artifact::uri)
      .def_readwrite("media_type", &llm::Artifact::media_type)
      .def_readwrite("size_bytes", &llm::Artifact::size_bytes);
  def_json(artifact, "metadata", &llm::Artifact::metadata);

  // An absent artifact reads as None, and assigning None removes it. As the getter copies,
  // event.artifact.uri = "x" leaves the event unchanged; assign a whole Artifact to replace it.
  py::class_<llm::ArtifactEvent> event(m, "ArtifactEvent", "One ordered streaming artifact event.");
  event.def(py::init<>());
  def_enum(event, "kind", &llm::ArtifactEvent::kind);
  event.def_readwrite("operation_id", &llm::ArtifactEvent::operation_id)
      .def_readwrite("sequence", &llm::ArtifactEvent::sequence)
      // A copy: the optional's storage goes away when it is made absent.
      .def_property(
          "artifact", [](const llm::ArtifactEvent& self) { return self.artifact; },
          [](llm::ArtifactEvent& self, std::optional<llm::Artifact> value) { self.artifact = std::move(value); });
  def_json(event, "data", &llm::ArtifactEvent::data);

  // Python sees the interval as a plain integer of milliseconds under the name interval_ms; the
  // native field is a duration. The 60 and 1000 below apply when at least one argument is given,
  // since an empty call matches the constructor without parameters.
  py::class_<llm::ArtifactPollPolicy>(m, "ArtifactPollPolicy",
                                      "Bounded polling policy for one long-running artifact request.")
      .def(py::init<>())
      .def(py::init([](std::uint32_t max_attempts, std::int64_t interval_ms) {
             llm::ArtifactPollPolicy p;
             p.max_attempts = max_attempts;
             p.interval = std::chrono::milliseconds(interval_ms);
             return p;
           }),
           "max_attempts"_a = 60, "interval_ms"_a = 1000)
      .def_readwrite("max_attempts", &llm::ArtifactPollPolicy::max_attempts)
      .def_property(
          "interval_ms",
          [](const llm::ArtifactPollPolicy& self) { return static_cast<std::int64_t>(self.interval.count()); },
          [](llm::ArtifactPollPolicy& self, std::int64_t ms) { self.interval = std::chrono::milliseconds(ms); });

  // The fields differ in how they are shared. input is converted on each read and write and mode
  // is copied, while cancel_token is the same token object on both sides, so cancelling it from
  // Python reaches a request that already holds it.
  py::class_<llm::ArtifactRequest> request(
      m, "ArtifactRequest", "Owned request envelope for a one-shot, streaming, or long-running artifact operation.");
  request.def(py::init<>())
      .def(py::init([](std::string operation, py::handle input, llm::ArtifactExecutionMode mode,
                       std::string idempotency_key, const llm::ArtifactPollPolicy& poll) {
             llm::ArtifactRequest r;
             // An input that cannot be converted raises here, before any other field is set.
             r.input = python_to_json(input);
             r.operation = std::move(operation);
             r.mode = mode;
             r.idempotency_key = std::move(idempotency_key);
             // Copied, so the request has a policy of its own. That also matters for the default,
             // a single Python object created at binding and passed to each call that leaves poll
             // out.
             r.poll = poll;
             return r;
           }),
           "operation"_a = "", "input"_a = py::dict(), "mode"_a = llm::ArtifactExecutionMode::OneShot,
           "idempotency_key"_a = "", "poll"_a = llm::ArtifactPollPolicy())
      .def_readwrite("operation", &llm::ArtifactRequest::operation);
  def_json(request, "input", &llm::ArtifactRequest::input);
  request.def_readwrite("idempotency_key", &llm::ArtifactRequest::idempotency_key);
  def_enum(request, "mode", &llm::ArtifactRequest::mode);
  // A view into the request (the getter keeps the request alive); assigning copies.
  request.def_readwrite("poll", &llm::ArtifactRequest::poll)
      .def_property(
          "cancel_token", [](const llm::ArtifactRequest& self) { return self.cancel_token; },
          [](llm::ArtifactRequest& self, std::shared_ptr<CancelToken> token) { self.cancel_token = std::move(token); });

  py::class_<llm::ArtifactOperation> operation(m, "ArtifactOperation",
                                               "Latest or terminal result of a generated-artifact operation.");
  // The artifacts list is copied on reading, so operation.artifacts.append(a) has no effect on the
  // operation; build the list and assign it.
  operation.def(py::init<>()).def_readwrite("id", &llm::ArtifactOperation::id);
  def_enum(operation, "status", &llm::ArtifactOperation::status);
  // Copies both ways: elements read earlier never point into the vector.
  operation.def_property(
      "artifacts", [](const llm::ArtifactOperation& self) { return self.artifacts; },
      [](llm::ArtifactOperation& self, std::vector<llm::Artifact> artifacts) {
        self.artifacts = std::move(artifacts);
      });
  def_json(operation, "output", &llm::ArtifactOperation::output);
  operation.def_readwrite("error_code", &llm::ArtifactOperation::error_code)
      .def_readwrite("error_message", &llm::ArtifactOperation::error_message)
      .def("terminal", &llm::ArtifactOperation::terminal)
      .def("succeeded", &llm::ArtifactOperation::succeeded)
      .def("failed", &llm::ArtifactOperation::failed);
}

// No constructor is bound, so Python can use a provider it is given but not create one. The shared
// holder matters for execute, which takes the provider as a shared_ptr and captures it, keeping it
// alive for as long as the call runs.
void bind_provider(py::module_& m) {
  py::class_<llm::ArtifactProvider, std::shared_ptr<llm::ArtifactProvider>>(
      m, "ArtifactProvider",
      "Engine async-native artifact-provider interface. Concrete provider adapters own transport; this "
      "binding exposes their synchronous bridge when supplied by another Tarvello component.")
      .def("get_name", &llm::ArtifactProvider::get_name)
      .def(
          "execute",
          [](const std::shared_ptr<llm::ArtifactProvider>& self, const llm::ArtifactRequest& request) {
            // The engine works on a copy made under the GIL: Python may change
            // or drop the request object while the call runs, which may
            // outlive the caller's wait (Ctrl-C cancels it through a token of
            // its own, which the caller's token cancels too).
            llm::ArtifactRequest copy = request;
            // A new token for each call, so that interrupting this call does not cancel other
            // requests that share the caller's token.
            auto token = std::make_shared<CancelToken>();
            // Linking has to come before the next line replaces the field; the other way round,
            // the new token would be linked to itself and the caller's would be lost. A request
            // without a token skips this step.
            if (copy.cancel_token) copy.cancel_token->link(token);
            copy.cancel_token = token;
            // The lambda is mutable because it moves the request out when it runs, so it can do so
            // just once. The token is captured by value in the cancel function, which may be
            // called while the native call is still using it.
            return call_interruptibly(
                [self, copy = std::move(copy)]() mutable {
                  // The event callback is empty, so Python receives the final operation and no
                  // incremental events, even when the mode is Stream.
                  return self->execute(std::move(copy), llm::ArtifactEventCallback{});
                },
                self, [token] { token->cancel(); });
          },
          "request"_a);
}

}  // namespace

// Enumerations, then records, then the provider: each step uses types registered by the one before
// it.
void init_artifacts(py::module_& m) {
  bind_enumerations(m);
  bind_records(m);
  bind_provider(m);
}

}  // namespace tarvello::pybind
