#pragma once
// Generated artifacts: content a provider generates and keeps at a URI, with
// only a reference coming back. A provider delivers it in one call, as a
// stream of events, or as a long-running operation that has to be polled; the
// request envelope and the operation record are the same for all three.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/base/cancel_token.h"
#include "engine/core/base/json.h"

namespace tarvello::llm {

enum class ArtifactExecutionMode : std::uint8_t { OneShot, Stream, LongRunning };
enum class ArtifactOperationStatus : std::uint8_t { Queued, Running, Succeeded, Failed, Cancelled, TimedOut };
enum class ArtifactEventKind : std::uint8_t { Progress, Artifact, State };

// Durable reference to generated content; the bytes stay at `uri`.
struct Artifact {
  std::string identity;
  std::string uri;
  std::string media_type;
  std::uint64_t size_bytes = 0;
  json metadata = json::object();
};

struct ArtifactEvent {
  ArtifactEventKind kind = ArtifactEventKind::Progress;
  std::string operation_id;
  std::uint64_t sequence = 0;
  std::optional<Artifact> artifact;
  json data = json::object();
};

// At most max_attempts polls, interval apart. Both bound the wait for a
// long-running operation; a zero or negative interval polls without pausing.
struct ArtifactPollPolicy {
  std::uint32_t max_attempts = 60;
  std::chrono::milliseconds interval{1000};
};

struct ArtifactRequest {
  std::string operation;
  json input = json::object();
  std::string idempotency_key;
  ArtifactExecutionMode mode = ArtifactExecutionMode::OneShot;
  ArtifactPollPolicy poll;
  std::shared_ptr<CancelToken> cancel_token;  // may be empty

  bool cancelled() const noexcept { return is_cancelled(cancel_token); }
};

struct ArtifactOperation {
  std::string id;
  ArtifactOperationStatus status = ArtifactOperationStatus::Queued;
  std::vector<Artifact> artifacts;
  json output = json::object();
  std::string error_code;
  std::string error_message;

  // Succeeded, Failed, Cancelled or TimedOut: the operation will not change.
  bool terminal() const noexcept;
  bool succeeded() const noexcept;
  // Ended without its result: Failed, Cancelled or TimedOut.
  bool failed() const noexcept;
};

using ArtifactEventCallback = std::function<void(const ArtifactEvent&)>;

// A provider implements the operations of its delivery modes; execute drives
// them for one request. Each operation may block; a provider observes the
// request's cancel token while it waits.
class ArtifactProvider {
 public:
  virtual ~ArtifactProvider() = default;
  virtual std::string get_name() const = 0;

  // Starts the operation. A one-shot provider answers the terminal record; a
  // long-running one answers at once with the operation's id.
  virtual ArtifactOperation submit(const ArtifactRequest& request) = 0;
  // The current record of a started operation.
  virtual ArtifactOperation poll(const ArtifactRequest& request, const std::string& operation_id) = 0;
  // Runs the operation as a stream, handing each event to emit in order, and
  // answers the record the stream ended with.
  virtual ArtifactOperation stream(const ArtifactRequest& request, const ArtifactEventCallback& emit);
  // Asks the provider to stop an operation that execute gives up on. Best
  // effort: execute ignores its failure.
  virtual void cancel(const ArtifactRequest& request, const std::string& operation_id);

  // Runs the request in its mode until the operation is terminal. An operation
  // that is not terminal after the start is polled under request.poll; when
  // the attempts run out it ends TimedOut, when the cancel token fires it ends
  // Cancelled (and the provider is asked to cancel it). on_event, when it holds
  // a target, receives the stream events; an empty one is never called.
  ArtifactOperation execute(ArtifactRequest request, const ArtifactEventCallback& on_event);
};

}  // namespace tarvello::llm
