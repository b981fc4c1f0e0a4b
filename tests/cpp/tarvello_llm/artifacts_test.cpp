/*
 * Drives ArtifactProvider::execute through a scripted subclass and checks how the request's mode,
 * poll policy and cancel token decide the result. In long-running mode execute submits, then polls
 * with the returned id until a terminal status, the last attempt or a cancellation. In stream mode
 * it passes the provider's events to the caller's callback. The script counts polls and cancels,
 * so the tests see what reached the provider as well as the status that came back.
 */
#include "engine/llm/artifacts.h"

#include <atomic>
#include <stdexcept>
#include <tuple>
#include <vector>
#include <thread>

#include <gtest/gtest.h>

namespace artifacts_test {

using namespace tarvello;
using namespace tarvello::llm;
using Status = ArtifactOperationStatus;

namespace {

// Answers Running to every poll until `finish_after` polls, then Succeeded.
class ScriptedProvider : public ArtifactProvider {
 public:
  std::uint32_t finish_after = 0;  // 0: never
  std::atomic<int> polls{0};
  std::atomic<int> cancels{0};
  bool cancel_throws = false;

  std::string get_name() const override { return "scripted"; }
  ArtifactOperation submit(const ArtifactRequest&) override {
    // The status keeps its default, which has to be non-terminal for execute to go on and poll.
    ArtifactOperation op;
    op.id = "op1";
    return op;
  }
  ArtifactOperation poll(const ArtifactRequest&, const std::string& id) override {
    ArtifactOperation op;
    op.id = id;
    // The increment comes first, so n counts from 1: finish_after = 3 answers Running, Running,
    // Succeeded.
    auto n = static_cast<std::uint32_t>(++polls);
    op.status = finish_after && n >= finish_after ? Status::Succeeded : Status::Running;
    return op;
  }
  ArtifactOperation stream(const ArtifactRequest&, const ArtifactEventCallback& emit) override {
    for (std::uint64_t i = 1; i <= 3; ++i) {
      ArtifactEvent e;
      e.sequence = i;
      // Called without a check for empty, so execute has to supply something callable even when
      // its own caller passed an empty callback.
      emit(e);
    }
    ArtifactOperation op;
    op.status = Status::Succeeded;
    return op;
  }
  void cancel(const ArtifactRequest&, const std::string&) override {
    // Counted before the throw, so a cancel that fails still shows as requested.
    ++cancels;
    if (cancel_throws) throw std::runtime_error("remote cancel failed");
  }
};

ArtifactRequest long_running(std::uint32_t attempts, int interval_ms) {
  ArtifactRequest r;
  r.mode = ArtifactExecutionMode::LongRunning;
  r.poll.max_attempts = attempts;
  r.poll.interval = std::chrono::milliseconds(interval_ms);
  return r;
}

}  // namespace

TEST(Artifacts, PredicatesFollowTheStatus) {
  ArtifactOperation op;
  // Cancelled and TimedOut count as failed, so a terminal status is either succeeded or failed and
  // the two never overlap.
  for (auto [status, terminal, succeeded, failed] : {std::tuple{Status::Queued, false, false, false},
                                                     {Status::Running, false, false, false},
                                                     {Status::Succeeded, true, true, false},
                                                     {Status::Failed, true, false, true},
                                                     {Status::Cancelled, true, false, true},
                                                     {Status::TimedOut, true, false, true}}) {
    op.status = status;
    EXPECT_EQ(op.terminal(), terminal);
    EXPECT_EQ(op.succeeded(), succeeded);
    EXPECT_EQ(op.failed(), failed);
  }
}

TEST(Artifacts, PollsUntilTerminal) {
  ScriptedProvider p;
  p.finish_after = 3;
  auto op = p.execute(long_running(10, 0), {});
  EXPECT_EQ(op.status, Status::Succeeded);
  EXPECT_EQ(p.polls.load(), 3);
  EXPECT_EQ(op.id, "op1");
}

TEST(Artifacts, AttemptsRunOutAsTimedOutAndTheProviderIsAskedToCancel) {
  // With 0 attempts no poll is made, yet the result is TimedOut and the cancel still goes out.
  // With 4, each poll answers Running because finish_after stays 0.
  for (std::uint32_t attempts : {0u, 4u}) {
    ScriptedProvider p;
    p.cancel_throws = true;  // a failing remote cancel changes nothing
    auto op = p.execute(long_running(attempts, 1), {});
    EXPECT_EQ(op.status, Status::TimedOut);
    EXPECT_EQ(op.error_code, "poll_attempts_exhausted");
    EXPECT_EQ(p.polls.load(), static_cast<int>(attempts));
    EXPECT_EQ(p.cancels.load(), 1);
  }
}

TEST(Artifacts, CancelStopsTheWaitBetweenPolls) {
  ScriptedProvider p;
  // A million attempts one minute apart cannot run out during the test, so execute returns
  // promptly only if the token interrupts the wait itself.
  auto request = long_running(1000000, 60000);
  request.cancel_token = std::make_shared<CancelToken>();
  auto token = request.cancel_token;
  std::thread canceller([&] {
    // The delay gives execute time to submit and start waiting; an earlier cancel would only
    // exercise the early exit tested below.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    token->cancel();
  });
  auto op = p.execute(request, {});
  canceller.join();
  EXPECT_EQ(op.status, Status::Cancelled);
  EXPECT_EQ(p.cancels.load(), 1);
}

TEST(Artifacts, AlreadyCancelledDoesNotStart) {
  ScriptedProvider p;
  auto request = long_running(5, 0);
  request.cancel_token = std::make_shared<CancelToken>();
  request.cancel_token->cancel();
  EXPECT_EQ(p.execute(request, {}).status, Status::Cancelled);
  EXPECT_EQ(p.polls.load(), 0);
}

TEST(Artifacts, StreamEventsReachOnlyATargetedCallback) {
  ScriptedProvider p;
  ArtifactRequest request;
  request.mode = ArtifactExecutionMode::Stream;
  // An empty callback is never called (calling it would throw bad_function_call).
  EXPECT_EQ(p.execute(request, ArtifactEventCallback{}).status, Status::Succeeded);
  std::vector<std::uint64_t> seen;
  p.execute(request, [&](const ArtifactEvent& e) { seen.push_back(e.sequence); });
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 2, 3}));
}

}  // namespace artifacts_test
