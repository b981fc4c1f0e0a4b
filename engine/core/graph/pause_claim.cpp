#include "engine/core/graph/pause_claim.h"

#include <stdexcept>
#include <utility>

#include "engine/core/graph/checkpoint_store.h"
#include "engine/core/graph/detail/checkpointing.h"
#include "engine/core/graph/detail/thread_holds.h"

namespace tarvello::graph {

struct PauseClaim::State {
  ThreadHold hold;
  const CheckpointStore* store = nullptr;
  std::string thread_id;
};

PauseClaim::PauseClaim() = default;
PauseClaim::PauseClaim(PauseClaim&&) noexcept = default;
PauseClaim& PauseClaim::operator=(PauseClaim&&) noexcept = default;
PauseClaim::~PauseClaim() = default;

const std::string& PauseClaim::thread_id() const noexcept {
  static const std::string kNone;
  return state_ ? state_->thread_id : kNone;
}

PauseClaim claim_pause(const std::shared_ptr<CheckpointStore>& store, const std::string& checkpoint_id,
                       std::shared_ptr<CancelToken> token) {
  if (!store) throw std::invalid_argument("claim_pause: no checkpoint store");
  auto from = store->load_by_id(checkpoint_id);
  if (!from) throw std::runtime_error("resume_from: no checkpoint with id '" + checkpoint_id + "'");
  const std::string thread_id = from->thread_id;
  // Held as a run holds: with a token (a hold without one is an edit's,
  // which every run waits for).
  if (!token) token = std::make_shared<CancelToken>();
  ThreadHold hold = hold_thread(store.get(), thread_id, HoldWait::Remainders, "resume_from", std::move(token));
  // The hold answers first, then the thread is read: an answer of this
  // process that held it before has saved over the pause by now, and none
  // can start until this hold is dropped. Read first, an answer that ended
  // between the read and this hold's answer would leave the pause looking
  // open, and its claim would answer it a second time.
  const bool answers = hold.answer();
  auto latest = answers ? store->load_latest(thread_id) : std::nullopt;
  if (!answers || !latest || latest->id != from->id || !is_paused(*latest) ||
      answer_in_progress(*store, *latest, from->id))
    refuse_answer("resume_from", thread_id, latest ? latest->id : std::string());
  PauseClaim claim;
  claim.state_ = std::make_unique<PauseClaim::State>(PauseClaim::State{std::move(hold), store.get(), thread_id});
  return claim;
}

// The claim's hold, for resume_from of its pause (engine.cpp).
ThreadHold take_claimed_hold(PauseClaim& claim, const CheckpointStore& store, const std::string& thread_id) {
  if (!claim.state_ || claim.state_->store != &store || claim.state_->thread_id != thread_id)
    throw std::invalid_argument("resume_from: the pause claim given is for another store or thread '" +
                                claim.thread_id() + "', not thread '" + thread_id + "'");
  ThreadHold hold = std::move(claim.state_->hold);
  claim.state_.reset();
  return hold;
}

}  // namespace tarvello::graph
