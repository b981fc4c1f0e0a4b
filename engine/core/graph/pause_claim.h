#pragma once
// An answer's claim of a pause, taken before the answer runs. A caller that
// accepts an answer now and runs it later (a program's resume, queued for a
// scheduler thread) claims the pause when it accepts: the claim holds the
// pause's thread as the answer's run would (thread_holds.h: one holder at a
// time, in this process and, through a store that keeps holds, in every
// process), so of the claims and answers of one pause exactly one goes on and
// the others are refused right away rather than when they come to run. Given
// to resume_from (RunResources::claim), the answer runs under the claim's
// hold; dropped unused, it leaves the pause as it was.
#include <memory>
#include <string>

#include "engine/core/base/cancel_token.h"

namespace tarvello::graph {

class CheckpointStore;
class ThreadHold;

class PauseClaim {
 public:
  PauseClaim();  // claims nothing
  PauseClaim(PauseClaim&&) noexcept;
  PauseClaim& operator=(PauseClaim&&) noexcept;
  PauseClaim(const PauseClaim&) = delete;
  PauseClaim& operator=(const PauseClaim&) = delete;
  ~PauseClaim();

  explicit operator bool() const noexcept { return state_ != nullptr; }
  // The thread of the claimed pause; empty for a claim of nothing.
  const std::string& thread_id() const noexcept;
  // The token the claim holds the thread with; null for a claim of nothing.
  std::shared_ptr<CancelToken> token() const;

  struct State;

 private:
  friend PauseClaim claim_pause(const std::shared_ptr<CheckpointStore>&, const std::string&,
                                std::shared_ptr<CancelToken>);
  friend ThreadHold take_claimed_hold(PauseClaim&, const CheckpointStore&, const std::string&);
  std::unique_ptr<State> state_;
};

// Claims the pause checkpoint_id of store for an answer that runs with token
// (a new one when null). Waits, as a run does, for the thread's holder (at
// most kHoldWait), except one that answers the pause, which is refused at
// once; then refuses with std::runtime_error, as resume_from does, when the
// checkpoint is not the thread's latest, asks no question, or an answer of it
// is under way.
PauseClaim claim_pause(const std::shared_ptr<CheckpointStore>& store, const std::string& checkpoint_id,
                       std::shared_ptr<CancelToken> token);

}  // namespace tarvello::graph
