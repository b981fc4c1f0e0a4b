/*
 * Drives one artifact request to a terminal record. execute makes the first call, stream or
 * submit, and returns if that finished the operation; otherwise it alternates pauses and polls
 * under the id of the first record. Cancellation after the start and running out of polls both end
 * in give_up, which asks the provider to stop. Exceptions from stream, submit and poll reach the
 * caller, while those from cancel are swallowed.
 */
#include "engine/llm/artifacts.h"

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <stop_token>

namespace tarvello::llm {
namespace {

using Status = ArtifactOperationStatus;

ArtifactOperation ended(ArtifactOperation op, Status status, std::string code, std::string message) {
  op.status = status;
  op.error_code = std::move(code);
  op.error_message = std::move(message);
  return op;
}

// Sleeps for interval or until the token is cancelled; true when cancelled.
bool pause(const ArtifactRequest& request, std::chrono::milliseconds interval) {
  if (interval.count() <= 0) return request.cancelled();
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  if (!request.cancel_token) {
    cv.wait_for(lock, interval, [] { return false; });
    return false;
  }
  // The predicate is always false, so a spurious wake-up does not shorten the sleep and the wait
  // itself never yields true; the answer comes from request.cancelled(), read after a stop request
  // or the timeout.
  return cv.wait_for(lock, request.cancel_token->stop_token(), interval, [] { return false; }) || request.cancelled();
}

}  // namespace

bool ArtifactOperation::terminal() const noexcept { return status != Status::Queued && status != Status::Running; }

bool ArtifactOperation::succeeded() const noexcept { return status == Status::Succeeded; }

bool ArtifactOperation::failed() const noexcept {
  return status == Status::Failed || status == Status::Cancelled || status == Status::TimedOut;
}

ArtifactOperation ArtifactProvider::stream(const ArtifactRequest&, const ArtifactEventCallback&) {
  throw std::logic_error("artifact provider " + get_name() + " does not stream");
}

void ArtifactProvider::cancel(const ArtifactRequest&, const std::string&) {}

ArtifactOperation ArtifactProvider::execute(ArtifactRequest request, const ArtifactEventCallback& on_event) {
  if (request.cancelled()) return ended({}, Status::Cancelled, "cancelled", "cancelled before it started");

  auto give_up = [&](ArtifactOperation op, Status status, std::string code, std::string message) {
    if (!op.id.empty()) {
      try {
        cancel(request, op.id);
      } catch (...) {
        // The operation ends here whatever the provider answers.
      }
    }
    return ended(std::move(op), status, std::move(code), std::move(message));
  };

  ArtifactOperation op;
  if (request.mode == ArtifactExecutionMode::Stream) {
    ArtifactEventCallback emit = [&](const ArtifactEvent& event) {
      if (on_event) on_event(event);
    };
    op = stream(request, emit);
  } else {
    op = submit(request);
  }
  // A provider call that the token cut short still leaves the operation
  // running remotely: ask the provider to stop it.
  auto cut_short = [&](const ArtifactOperation& o) {
    // An outcome that arrived wins over a late cancel: Succeeded and Failed are kept, while a
    // Cancelled record still goes through give_up.
    return request.cancelled() && o.status != Status::Succeeded && o.status != Status::Failed;
  };
  if (cut_short(op)) return give_up(std::move(op), Status::Cancelled, "cancelled", "cancelled");
  if (op.terminal()) return op;
  if (op.id.empty())
    return ended(std::move(op), Status::Failed, "no_operation_id",
                 "the provider left the operation unfinished without an id to poll");

  // Copied because each poll replaces op: a record that comes back without an id gets this one, so
  // give_up can still name the operation.
  const std::string id = op.id;
  // Each poll follows a pause, so 3 attempts at 1000 ms wait about 3 seconds plus the polls
  // themselves; with 0 attempts the operation times out without a poll.
  for (std::uint32_t attempt = 0; attempt < request.poll.max_attempts; ++attempt) {
    if (pause(request, request.poll.interval))
      return give_up(std::move(op), Status::Cancelled, "cancelled", "cancelled while polling");
    op = poll(request, id);
    if (op.id.empty()) op.id = id;
    if (cut_short(op)) return give_up(std::move(op), Status::Cancelled, "cancelled", "cancelled while polling");
    if (op.terminal()) return op;
  }
  return give_up(std::move(op), Status::TimedOut, "poll_attempts_exhausted",
                 "the operation did not finish within " + std::to_string(request.poll.max_attempts) + " polls");
}

}  // namespace tarvello::llm
