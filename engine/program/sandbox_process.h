#pragma once
// The script of a compile runs in a helper process (tarvello-program-sandbox,
// built beside the extension), never in this one: a script still running when
// its wall-time limit passes is ended there and then by ending its process,
// whatever built-in it is inside, and nothing of it runs on after the compile
// returned. A helper whose script ended within its limits waits for the next
// compile, so a compile usually finds one ready (docs/programs.md).
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "engine/program/javascript_sandbox.h"
#include "engine/program/sandbox_protocol.h"

namespace tarvello::program {

namespace sandbox {
class Helper;
}

// One script run in a helper. The constructor takes a ready helper (or starts
// one) and begins to send it the script, which the waits go on sending: a
// large script's hand-over counts against the wall-time limit like its run,
// which ends at deadline_ns (a point of monotonic_now_ns()) whatever the
// script is doing by then, handed over or not. The caller waits as it likes
// (in slices, to heed signals); abandon(), or destroying an unfinished call,
// ends the helper at once and reaps it.
class SandboxCall {
 public:
  // text: shared with its owner, not copied (a script may be hundreds of MB).
  SandboxCall(std::string source_id, std::shared_ptr<const std::string> text, const SandboxLimits& limits,
              std::int64_t deadline_ns);
  ~SandboxCall();
  SandboxCall(const SandboxCall&) = delete;
  SandboxCall& operator=(const SandboxCall&) = delete;

  // True once the outcome is known (or the helper failed), within timeout.
  bool wait_for(std::chrono::milliseconds timeout);
  // The outcome; throws std::runtime_error when the helper failed.
  ScriptOutcome take();
  void abandon() noexcept;

 private:
  // Sends what the socket takes now of what is left of the request; false
  // when the helper is gone.
  bool send_some();
  std::size_t text_size() const noexcept { return text_ ? text_->size() : 0; }
  bool sending() const noexcept { return sent_ < start_.size() + text_size(); }
  void on_frame(sandbox::Frame frame);
  void end_helper() noexcept;
  void limit_passed(LimitPassed limit);

  std::string source_id_;
  SandboxLimits limits_;
  std::shared_ptr<sandbox::Helper> helper_;
  sandbox::FrameReader reader_;
  std::string start_;                        // the request frame's start (header and head)
  std::shared_ptr<const std::string> text_;  // then the script's text; null once sent
  std::uint64_t sent_ = 0;                   // of the two, one after the other
  std::int64_t kill_at_ns_ = 0;
  bool script_ended_ = false;
  std::optional<ScriptOutcome> outcome_;
  std::exception_ptr failure_;
};

// The helper binary. By default it is tarvello-program-sandbox in the folder
// of the binary that holds this code (the extension module); a program that
// links the engine elsewhere (a C++ test) names it here first.
void use_sandbox_helper(std::string path);

// Ends every helper this process started and reaps it; later compiles fail.
// Run at interpreter exit.
void end_sandbox_helpers() noexcept;

}  // namespace tarvello::program
