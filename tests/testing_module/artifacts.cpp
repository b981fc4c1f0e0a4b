// A native artifact provider for the tests: it drives the loopback job server
// (tests/peers/job_server.py) over HTTP in the three delivery modes. Nothing
// public makes artifact providers, so the tests get theirs from here.
#include "module/common.h"

#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/llm/artifacts.h"
#include "sdk/transport/http_client.h"

namespace {

using tarvello::llm::Artifact;
using tarvello::llm::ArtifactEvent;
using tarvello::llm::ArtifactEventCallback;
using tarvello::llm::ArtifactOperation;
using tarvello::llm::ArtifactRequest;
using Status = tarvello::llm::ArtifactOperationStatus;
using tarvello::json;
namespace transport = ovra::transport;

// Any other name, the empty one included, becomes Failed. An answer without a status therefore
// ends the operation instead of leaving it looking as if it still ran.
Status status_named(const std::string& name) {
  if (name == "queued") return Status::Queued;
  if (name == "running") return Status::Running;
  if (name == "succeeded") return Status::Succeeded;
  if (name == "cancelled") return Status::Cancelled;
  if (name == "timed_out") return Status::TimedOut;
  return Status::Failed;
}

// Missing fields fall back to empty values, so a partial description still gives an artifact.
Artifact artifact_from(const json& j) {
  Artifact a;
  a.identity = j.value("identity", "");
  a.uri = j.value("uri", "");
  a.media_type = j.value("media_type", "");
  a.size_bytes = j.value("size_bytes", std::uint64_t{0});
  a.metadata = j.value("metadata", json::object());
  return a;
}

ArtifactOperation operation_from(const json& j) {
  ArtifactOperation op;
  op.id = j.value("id", "");
  op.status = status_named(j.value("status", ""));
  for (const auto& a : j.value("artifacts", json::array())) op.artifacts.push_back(artifact_from(a));
  op.output = j.value("output", json::object());
  op.error_code = j.value("error_code", "");
  op.error_message = j.value("error_message", "");
  return op;
}

// The id stays empty where the failure comes before any operation id is known.
ArtifactOperation failed(std::string code, std::string message, std::string id = {}) {
  ArtifactOperation op;
  op.id = std::move(id);
  op.status = Status::Failed;
  op.error_code = std::move(code);
  op.error_message = std::move(message);
  return op;
}

// Ids go into URL paths: only the server's own plain form is accepted.
bool plain_id(const std::string& id) {
  // An empty id would turn "/jobs/" + id into the bare "/jobs/" path.
  if (id.empty() || id.size() > 64) return false;
  // The test is a list of allowed characters, so "a/b" or "a?b" fails and cannot change the path
  // or add a query. The cast is needed because isalnum is undefined for negative char values.
  for (char c : id)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  return true;
}

// submit and poll share call(), while stream handles its own exchange. All three return transport
// errors and unreadable JSON as an ArtifactOperation with an error code instead of throwing them.
class JobServerProvider : public tarvello::llm::ArtifactProvider {
 public:
  JobServerProvider(std::string base_url, std::string name) : base_url_(std::move(base_url)), name_(std::move(name)) {}

  std::string get_name() const override { return name_; }

  ArtifactOperation submit(const ArtifactRequest& request) override {
    json body = envelope(request);
    // Any mode other than LongRunning is sent as one_shot. Streaming has its own path and sends no
    // mode.
    body["mode"] = request.mode == tarvello::llm::ArtifactExecutionMode::LongRunning ? "long_running" : "one_shot";
    return call(request, "POST", "/jobs", body.dump());
  }

  ArtifactOperation poll(const ArtifactRequest& request, const std::string& id) override {
    if (!plain_id(id)) return failed("bad_operation_id", "the server answered an unusable operation id");
    return call(request, "GET", "/jobs/" + id, "");
  }

  void cancel(const ArtifactRequest&, const std::string& id) override {
    if (!plain_id(id)) return;
    // No cancelled hook is set here, unlike in call(): a request that is already cancelled must
    // not stop the message that tells the server so.
    transport::HttpRequest req = http("POST", "/jobs/" + id + "/cancel", "{}");
    client_.collect(req);
  }

  ArtifactOperation stream(const ArtifactRequest& request, const ArtifactEventCallback& emit) override {
    transport::HttpRequest req = http("POST", "/jobs/stream", envelope(request).dump());
    req.cancelled = [&request] { return request.cancelled(); };
    std::optional<ArtifactOperation> done;
    // Declared outside the try block so that the handlers can still name the operation. It stays
    // empty until an event other than "done" has arrived.
    std::string last_id;
    try {
      auto response = client_.stream(req, transport::SseLimits{}, [&](const transport::SseEvent& e) {
        json data = json::parse(e.data);
        // The final event is not passed to emit; its operation becomes the return value.
        if (e.type == "done") {
          // at() makes a missing operation an error, where value() would quietly build one from
          // defaults.
          done = operation_from(data.at("operation"));
          return;
        }
        ArtifactEvent event;
        event.operation_id = data.value("operation_id", "");
        event.sequence = data.value("sequence", std::uint64_t{0});
        last_id = event.operation_id;
        if (e.type == "artifact") {
          event.kind = tarvello::llm::ArtifactEventKind::Artifact;
          event.artifact = artifact_from(data.at("artifact"));
        } else if (e.type == "state") {
          event.kind = tarvello::llm::ArtifactEventKind::State;
        } else {
          // Event types not named above are passed on as progress, not dropped.
          event.kind = tarvello::llm::ArtifactEventKind::Progress;
        }
        // What already has a member of its own in the event is taken out, and only after it was
        // read. For example, {"operation_id": "j1", "sequence": 3, "percent": 50} leaves
        // {"percent": 50} as data.
        data.erase("operation_id");
        data.erase("sequence");
        data.erase("artifact");
        event.data = std::move(data);
        emit(event);
      });
      if (!response.ok()) return http_failure(response);
    } catch (const transport::TransportError& e) {
      return transport_failure(e, last_id);
    } catch (const json::exception& e) {
      return failed("protocol", std::string("unreadable event: ") + e.what(), last_id);
    }
    // A stream can end cleanly without a "done" event; that counts as a failure, since the
    // operation's result is unknown.
    if (!done) return failed("stream_incomplete", "the event stream ended before the operation", last_id);
    return *done;
  }

 private:
  static json envelope(const ArtifactRequest& request) {
    json body = json::object();
    body["operation"] = request.operation;
    body["input"] = request.input;
    body["idempotency_key"] = request.idempotency_key;
    return body;
  }

  transport::HttpRequest http(std::string method, const std::string& path, std::string body) const {
    transport::HttpRequest req;
    req.method = std::move(method);
    req.url = base_url_ + path;
    req.body = std::move(body);
    // This looks at req.method because the method parameter has been moved from by now.
    if (req.method == "POST") req.headers.push_back({"Content-Type", "application/json"});
    // The deadline is a fixed point in time, set when the request is built. For stream() it
    // therefore spans all events together, not the wait for each one.
    req.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    return req;
  }

  // One request and one JSON answer. The cancelled hook refers to the caller's request, which
  // stays alive because collect returns its response before this method ends.
  ArtifactOperation call(const ArtifactRequest& request, std::string method, const std::string& path,
                         std::string body) {
    transport::HttpRequest req = http(std::move(method), path, std::move(body));
    req.cancelled = [&request] { return request.cancelled(); };
    try {
      auto response = client_.collect(req);
      if (!response.ok()) return http_failure(response);
      return operation_from(json::parse(response.body));
    } catch (const transport::TransportError& e) {
      return transport_failure(e, {});
    } catch (const json::exception& e) {
      return failed("protocol", std::string("unreadable answer: ") + e.what());
    }
  }

  // The error text is optional: a body that is not JSON leaves the message empty, and the code
  // still carries the status, as in "http_404".
  static ArtifactOperation http_failure(const transport::HttpResponse& response) {
    std::string message;
    try {
      message = json::parse(response.body).value("error", "");
    } catch (const json::exception&) {
    }
    return failed("http_" + std::to_string(response.status), message);
  }

  // The status starts as Failed and is then refined. The timeout test comes last, so it would win
  // if both applied; the error code keeps the transport's own name for the kind.
  static ArtifactOperation transport_failure(const transport::TransportError& e, std::string id) {
    ArtifactOperation op = failed(transport::to_string(e.kind()), e.what(), std::move(id));
    if (e.kind() == transport::TransportErrorKind::Cancelled) op.status = Status::Cancelled;
    if (e.is_timeout()) op.status = Status::TimedOut;
    return op;
  }

  std::string base_url_;
  std::string name_;
  transport::HttpClient client_;
};

// Records every event it is given; stands in for a caller's event callback.
struct EventLog {
  // Guards events while the callback appends to them.
  std::mutex mutex;
  std::vector<ArtifactEvent> events;
};

}  // namespace

void init_artifact_testing(py::module_& m) {
  m.def(
      "make_job_server_provider",
      [](std::string base_url, std::string name) -> std::shared_ptr<tarvello::llm::ArtifactProvider> {
        return std::make_shared<JobServerProvider>(std::move(base_url), std::move(name));
      },
      "base_url"_a, "name"_a = "job-server");
  // Runs execute with an event callback that records the events, so the tests
  // see what a streaming caller would; returns (operation, events).
  m.def(
      "execute_with_events",
      [](const std::shared_ptr<tarvello::llm::ArtifactProvider>& provider, const ArtifactRequest& request) {
        // Copied while the GIL is still held, since Python code on another thread could change the
        // caller's request once it is released.
        ArtifactRequest copy = request;
        // The callback holds a share of the log, so the log lives as long as any copy of the
        // callback does.
        auto log = std::make_shared<EventLog>();
        ArtifactOperation op;
        {
          // execute blocks on network traffic, so other Python threads may run meanwhile. The
          // inner scope ends the release before make_tuple creates Python objects, which needs the
          // GIL.
          tarvello::pybind::GilRelease nogil;
          op = provider->execute(std::move(copy), [log](const ArtifactEvent& e) {
            std::lock_guard lock(log->mutex);
            log->events.push_back(e);
          });
        }
        return py::make_tuple(std::move(op), std::move(log->events));
      },
      "provider"_a, "request"_a);
}
