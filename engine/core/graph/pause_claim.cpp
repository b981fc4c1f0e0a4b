#include "engine/core/graph/pause_claim.h"

#include <optional>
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
  std::shared_ptr<CancelToken> token;
};

PauseClaim::PauseClaim() = default;
PauseClaim::PauseClaim(PauseClaim&&) noexcept = default;
PauseClaim& PauseClaim::operator=(PauseClaim&&) noexcept = default;
PauseClaim::~PauseClaim() = default;

const std::string& PauseClaim::thread_id() const noexcept {
  static const std::string kNone;
  return state_ ? state_->thread_id : kNone;
}

std::shared_ptr<CancelToken> PauseClaim::token() const { return state_ ? state_->token : nullptr; }

PauseClaim claim_pause(const std::shared_ptr<CheckpointStore>& store, const std::string& checkpoint_id,
                       std::shared_ptr<CancelToken> token) {
  if (!store) throw std::invalid_argument("claim_pause: no checkpoint store");
  auto from = store->load_by_id(checkpoint_id);
  if (!from) throw std::runtime_error("resume_from: no checkpoint with id '" + checkpoint_id + "'");
  const std::string thread_id = from->thread_id;
  // Held as a run holds: with a token (a cancelled one marks what is left of
  // the run that answers as a remainder).
  if (!token) token = std::make_shared<CancelToken>();
  // Another answer that holds the thread now is this pause's: refused at
  // once rather than waited for, as resume_from refuses it.
  ThreadHold hold = hold_thread(store, thread_id, HoldFor::Run, "resume_from", token, [&](const HoldBlocker& holder) {
    auto seen = store->load_latest(thread_id);
    if (seen && (answer_in_progress(*store, *seen, from->id) || (holder.answering && seen->id == from->id)))
      refuse_answer("resume_from", thread_id, seen->id);
  });
  // The thread is this claim's alone, in this process and, through a store
  // that keeps holds, in every other: what it reads now stays so until the
  // answer runs, and an answer that held it before has saved over the pause.
  auto latest = store->load_latest(thread_id);
  if (!latest || latest->id != from->id || !is_paused(*latest) || answer_in_progress(*store, *latest, from->id))
    refuse_answer("resume_from", thread_id, latest ? latest->id : std::string());
  hold.mark_answering();
  PauseClaim claim;
  claim.state_ =
      std::make_unique<PauseClaim::State>(PauseClaim::State{std::move(hold), store.get(), thread_id, std::move(token)});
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
