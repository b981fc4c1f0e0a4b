/*
 * Runs admitted program versions on a fixed pool of scheduler threads and hands callers a handle
 * to wait on, cancel or poll. start() and resume() build a RunState and submit() queues it; a
 * scheduler thread takes it, interprets its plan step by step, saves a transition and then
 * completes the handle. The latest saved transition holds what resume() needs to rebuild a paused
 * run. A watchdog thread cancels runs that pass their deadline. mutex_ guards the queue and the
 * list of running runs, each run's progress mutex guards its counters, and each handle's mutex
 * guards its result.
 */
#include "engine/program/runtime.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <algorithm>
#include <stdexcept>
#include <variant>

#include "engine/core/base/forced_unwind.h"
#include "engine/core/base/cancel_token.h"
#include "engine/core/graph/engine.h"
#include "engine/core/graph/errors.h"
#include "engine/llm/run_options.h"
#include "engine/llm/run_state.h"

namespace tarvello::program {

using Clock = std::chrono::steady_clock;

namespace detail {

// The part of a run that its ProgramHandle shares with the scheduler, the watchdog and shutdown().
// The ids, attempt and runtime are set before the run is queued and only read afterwards; later
// changes go through the token, the atomic flag and the guarded result.
struct HandleState {
  std::string run_id;
  std::string version_id;
  std::uint64_t attempt = 1;
  std::shared_ptr<CancelToken> token = std::make_shared<CancelToken>();
  std::atomic<bool> timed_out{false};
  const ProgramRuntime* runtime = nullptr;  // the one the run was submitted to
  // A run of the parent's has no thread in a forked child: a wait there
  // would never end.
  const ovra::fork::Owner owner{"ProgramHandle", "LocalProgramHost"};

  // Guards result alone. done is waited on with this mutex, so a result set between a waiter's
  // check and its sleep cannot be missed.
  std::mutex mutex;
  std::condition_variable done;
  std::optional<ProgramResult> result;

  // The first result wins: a run that finishes after its host completed it as
  // Cancelled changes nothing.
  bool complete(ProgramResult r) {
    {
      std::lock_guard lock(mutex);
      if (result) return false;
      result.emplace(std::move(r));
    }
    // Notified after the lock is released, so a woken waiter does not run straight into a mutex
    // that is still held.
    done.notify_all();
    return true;
  }
  bool has_result() {
    std::lock_guard lock(mutex);
    return result.has_value();
  }
};

// Everything one attempt of a run needs, owned jointly by the queue or running list and the thread
// executing it. A resume builds a new one from the saved transition instead of reviving the old
// one.
struct RunState {
  RunState(std::string owner, ProgramVersion v, ProgramBundle b, RunBudget run_budget, json in,
           std::string run_trace_id)
      : owner_scope(std::move(owner)),
        version(std::move(v)),
        bundle(std::move(b)),
        budget(run_budget),
        input(std::move(in)),
        trace_id(std::move(run_trace_id)) {}

  std::string owner_scope;
  ProgramVersion version;
  ProgramBundle bundle;
  RunBudget budget;
  json input;
  std::string trace_id;
  // pc, usage and trace: written by the scheduler thread running the run,
  // which reads them without the lock; every other thread (a shutdown that
  // completes the handle) reads them under it.
  mutable std::mutex progress;
  // Index of the current step in the bundle's plan array. It moves on only after a step completes,
  // so a paused or failed run is saved pointing at the step that has to continue.
  std::size_t pc = 0;
  json previous;
  std::optional<json> resume_value;  // continue the core at pc from its interrupt
  std::string resume_checkpoint;
  graph::PauseClaim claim;  // of resume_checkpoint, taken when the resume was accepted
  // The pause the core gave back when its answer failed in its first step:
  // the program waits for input again, there.
  std::string given_back_checkpoint;
  ProgramUsage usage;
  std::vector<std::string> trace;
  // Wall time spent by earlier attempts, zero for a first one. It shortens the deadline of this
  // attempt and is added to its elapsed time at the end.
  std::uint64_t elapsed_before_ms = 0;
  Clock::time_point started;
  // Empty when the budget's wall time is 0, which means no limit.
  std::optional<Clock::time_point> deadline;
  // Set by the watchdog under the runtime's mutex_, so that a run which is slow to react to its
  // token is not cancelled again on each scan.
  bool deadline_fired = false;
  std::shared_ptr<HandleState> handle;
};

}  // namespace detail

using detail::HandleState;
using detail::RunState;

namespace {

std::shared_ptr<RunState> new_run_state(std::string owner_scope, ProgramVersion version, ProgramBundle bundle,
                                        RunBudget budget, json input, std::string trace_id) {
  return std::make_shared<RunState>(std::move(owner_scope), std::move(version), std::move(bundle), budget,
                                    std::move(input), std::move(trace_id));
}

// Names the current step: run "run-3-abc" at pc 2 gives "run-3-abc/2". The same string is the
// core's thread id and the pending operation id, so a resume that restores run id and pc comes
// back to the same core thread. Reads pc without the lock, hence only for the thread executing the
// run.
std::string step_id(const RunState& run) { return run.handle->run_id + "/" + std::to_string(run.pc); }

// Copies a plan value, replacing references at any depth. With input 5, {"a": [{"$program":
// "input"}]} becomes {"a": [5]}. Substituted values are not resolved again, so an input that
// itself looks like a reference stays plain data.
json resolve(const json& value, const RunState& run) {
  if (value.is_array()) {
    json out = json::array();
    for (const auto& item : value) out.push_back(resolve(item, run));
    return out;
  }
  if (!value.is_object()) return value;
  // Only an object with this single key and a string value is a reference. With a second key, or a
  // name other than the two below, it falls through and is copied like any other object.
  if (auto it = value.find("$program"); it != value.end() && value.size() == 1 && it->is_string()) {
    if (*it == "input") return run.input;
    if (*it == "previous") return run.previous;
  }
  json out = json::object();
  for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = resolve(it.value(), run);
  return out;
}

// What remains of a limit, without wrapping below zero: left(10, 4) is 6 and left(10, 12) is 0. A
// limit of 0 means unlimited and also gives 0, so a caller that must tell used up from unlimited
// has to look at the limit too.
std::uint64_t left(std::uint64_t limit, std::uint64_t used) {
  return limit == 0 ? 0 : (used >= limit ? 0 : limit - used);
}

// How a run ends when it does not complete.
struct Stop {
  ProgramTerminalStatus status;
  std::optional<ProgramFailure> failure;
  std::optional<ProgramInterrupt> interrupt;
  std::optional<CoreCheckpointIdentity> checkpoint;
};

// A run its token stopped: cancelled by its caller, or timed out by the
// watchdog. A timed-out run carries a failure with the limit it passed, so
// that there is a reason to show (a cancelled one was asked for).
Stop token_stop(const RunState& run) {
  // The flag alone decides: a run that was cancelled by its caller and also passed its deadline is
  // reported as timed out.
  if (!run.handle->timed_out) return Stop{ProgramTerminalStatus::Cancelled, std::nullopt, std::nullopt, std::nullopt};
  ProgramFailure f;
  f.code = "timed_out";
  f.message = "the run passed its wall-time limit of " + std::to_string(run.budget.wall_time_ms) + " ms";
  f.operation_id = step_id(run);
  f.witness = json{{"limit", "wall_time_ms"}, {"wall_time_ms", run.budget.wall_time_ms}};
  return Stop{ProgramTerminalStatus::TimedOut, std::move(f), std::nullopt, std::nullopt};
}

// Builds a full record of the run, not a difference from the one before, because resume() reads
// just the latest entry. Reads pc, usage and trace without the lock, so it belongs on the thread
// executing the run.
json transition_of(const RunState& run, const std::string& state, const Stop* stop) {
  json t{{"state", state},
         {"owner_scope", run.owner_scope},
         {"version_id", run.version.id()},
         {"attempt", run.handle->attempt},
         {"pc", run.pc},
         {"input", run.input},
         {"previous", run.previous},
         {"budget", to_json(run.budget)},
         {"usage", to_json(run.usage)},
         {"trace", run.trace},
         {"trace_id", run.trace_id}};
  // A pause adds the two ids resume() works with: operation_id is compared with the caller's
  // pending id, and checkpoint_id is the pause it claims.
  if (stop && stop->interrupt && stop->interrupt->pending_input) {
    t["operation_id"] = stop->interrupt->pending_input->operation_id();
    t["checkpoint_id"] = stop->checkpoint ? stop->checkpoint->checkpoint_id : "";
  }
  return t;
}

}  // namespace

// --- transitions

void InMemoryProgramTransitionStore::append(const std::string& run_id, json transition) {
  std::lock_guard lock(mutex_);
  transitions_[run_id].push_back(std::move(transition));
}

std::optional<json> InMemoryProgramTransitionStore::latest(const std::string& run_id) const {
  std::lock_guard lock(mutex_);
  auto it = transitions_.find(run_id);
  if (it == transitions_.end() || it->second.empty()) return std::nullopt;
  return it->second.back();
}

// Takes the entry and the number of entries under one lock, so the count belongs to exactly that
// entry. resume() compares counts to notice an append between two reads.
std::optional<InMemoryProgramTransitionStore::Latest> InMemoryProgramTransitionStore::latest_entry(
    const std::string& run_id) const {
  std::lock_guard lock(mutex_);
  auto it = transitions_.find(run_id);
  if (it == transitions_.end() || it->second.empty()) return std::nullopt;
  return Latest{it->second.back(), it->second.size()};
}

std::vector<json> InMemoryProgramTransitionStore::all(const std::string& run_id) const {
  std::lock_guard lock(mutex_);
  auto it = transitions_.find(run_id);
  return it == transitions_.end() ? std::vector<json>{} : it->second;
}

// --- handle

const std::string& ProgramHandle::run_id() const { return state_->run_id; }
const std::string& ProgramHandle::program_version_id() const { return state_->version_id; }
std::uint64_t ProgramHandle::attempt() const { return state_->attempt; }

// Only asks: true means the token was cancelled before a result was seen, not that the run will
// end as Cancelled. A run past its last check of the token can still complete normally.
bool ProgramHandle::cancel() {
  state_->owner.check();
  if (state_->has_result()) return false;
  state_->token->cancel();
  return true;
}

namespace {

// The runtime whose scheduler (or watchdog) thread this is; null elsewhere.
thread_local const ProgramRuntime* own_runtime = nullptr;

[[noreturn]] void throw_wait_on_own_thread() {
  throw std::logic_error(
      "a program cannot wait for a run of the program host that runs it: the wait holds one of the host's "
      "scheduler threads, and the run it waits for may need that very thread, so it could wait for ever; start "
      "the run (LocalProgramHost.start) and wait for its handle outside the host's programs");
}

}  // namespace

ProgramResult ProgramHandle::wait() {
  state_->owner.check();
  std::unique_lock lock(state_->mutex);
  // Refused only while there is no result, since a finished run can be read from any thread
  // without blocking. The last test keeps ordinary threads, where own_runtime is null, from
  // matching a handle whose runtime is null.
  if (!state_->result && state_->runtime == own_runtime && own_runtime) throw_wait_on_own_thread();
  state_->done.wait(lock, [&] { return state_->result.has_value(); });
  return *state_->result;
}

std::optional<ProgramResult> ProgramHandle::wait_for(std::chrono::milliseconds timeout) {
  state_->owner.check();
  std::unique_lock lock(state_->mutex);
  if (!state_->result && state_->runtime == own_runtime && own_runtime) throw_wait_on_own_thread();
  // On a timeout the result is still empty and the caller gets nullopt; the run itself goes on.
  state_->done.wait_for(lock, timeout, [&] { return state_->result.has_value(); });
  return state_->result;
}

std::optional<ProgramResult> ProgramHandle::try_result() const {
  state_->owner.check();
  std::lock_guard lock(state_->mutex);
  return state_->result;
}

// --- runtime

ProgramRuntime::ProgramRuntime(RuntimeConfig config) : config_(std::move(config)) {
  // Both checks come before the first thread starts. A constructor that throws runs no destructor,
  // and destroying a std::thread that is still joinable terminates the process.
  if (config_.scheduler_threads < 1 || config_.scheduler_threads > 256)
    throw std::invalid_argument("scheduler_threads must be between 1 and 256");
  if (!config_.catalog || !config_.checkpoint_store || !config_.transition_store)
    throw std::invalid_argument("a program runtime needs a catalog, a checkpoint store and a transition store");
  for (std::uint64_t i = 0; i < config_.scheduler_threads; ++i) threads_.emplace_back([this] { scheduler_loop(); });
  watchdog_ = std::thread([this] { watchdog_loop(); });
}

namespace {

// Builds the public result from the run's present state. Called by the executing thread when a run
// ends, and by shutdown() for runs that may still be moving.
ProgramResult result_of(const RunState& run, ProgramTerminalStatus status, json output, const Stop* stop) {
  ProgramResultContent c;
  c.status = status;
  c.run_id = run.handle->run_id;
  c.program_version_id = run.version.id();
  c.bundle_id = run.bundle.id();
  // Not a recursive mutex: callers must have released progress before they come here, as finish in
  // execute() does.
  std::lock_guard lock(run.progress);
  c.operation_id = run.handle->run_id + "/" + std::to_string(run.pc);
  c.attempt = run.handle->attempt;
  c.output = std::move(output);
  c.usage = run.usage;
  c.execution_trace = run.trace;
  const RunBudget& b = run.budget;
  // Starts from the whole budget so that fields not recomputed below keep their limits.
  c.remaining_budget = b;
  c.remaining_budget.wall_time_ms = left(b.wall_time_ms, run.usage.wall_time_ms);
  c.remaining_budget.max_program_operations = left(b.max_program_operations, run.usage.program_operations);
  c.remaining_budget.max_core_steps = left(b.max_core_steps, run.usage.core_steps);
  if (stop) {
    c.failure = stop->failure;
    c.interrupt = stop->interrupt;
    c.checkpoint = stop->checkpoint;
  }
  return ProgramResult(std::move(c));
}

}  // namespace

ProgramRuntime::~ProgramRuntime() {
  if (owner_.inherited()) {
    // A forked child's copy: the threads are the parent's, and so are the
    // waits on the wake-ups (whose teardown would wait for them): all left
    // as they are.
    ovra::fork::abandon(std::move(threads_));
    ovra::fork::abandon(std::move(watchdog_));
    ovra::fork::abandon(std::move(wake_));
    return;
  }
  shutdown();
}

// Ends every open run as Cancelled, then joins the threads. It may be called repeatedly, and the
// destructor calls it as well; it has to come from a thread other than the runtime's own, because
// a thread cannot join itself.
void ProgramRuntime::shutdown() {
  if (owner_.inherited()) return;  // nothing of the parent's is stopped, joined or locked
  std::vector<std::shared_ptr<RunState>> open;
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex submit() checks it with, so a run is either in the queue collected here
    // or refused; none is queued afterwards and left without a result.
    stopping_ = true;
    open.assign(queue_.begin(), queue_.end());
    open.insert(open.end(), running_.begin(), running_.end());
    queue_.clear();
  }
  // Every open handle ends as Cancelled before the threads are joined, so a
  // wait() elsewhere returns whatever the runs still do.
  for (auto& run : open) {
    Stop stop{ProgramTerminalStatus::Cancelled, std::nullopt, std::nullopt, std::nullopt};
    // Completed before the token is cancelled, so this result is the one that stands. If the run
    // ended by itself a moment earlier, its own result stays and this call does nothing.
    run->handle->complete(result_of(*run, ProgramTerminalStatus::Cancelled, nullptr, &stop));
    run->handle->token->cancel();
  }
  wake_->work_ready.notify_all();
  wake_->deadlines_changed.notify_all();
  // A separate mutex, because scheduler threads need mutex_ to take their run off running_ on the
  // way out; joining under mutex_ would deadlock. A second caller waits here until the first has
  // joined everything.
  std::lock_guard join_lock(join_mutex_);
  if (joined_) return;
  for (auto& t : threads_) t.join();
  watchdog_.join();
  joined_ = true;
}

void ProgramRuntime::refuse_wait_on_own_thread() const {
  if (own_runtime == this || is_own_thread()) throw_wait_on_own_thread();
}

bool ProgramRuntime::is_own_thread() const {
  auto self = std::this_thread::get_id();
  if (watchdog_.get_id() == self) return true;
  return std::any_of(threads_.begin(), threads_.end(), [&](const std::thread& t) { return t.get_id() == self; });
}

// Hands the run to the scheduler threads. The runtime is recorded before queueing because wait()
// uses it to recognise a wait from the host's own threads.
ProgramHandle ProgramRuntime::submit(std::shared_ptr<RunState> run) {
  run->handle->runtime = this;
  // Made before the run is moved into the queue, after which this function no longer has it.
  ProgramHandle handle(run->handle);
  {
    std::lock_guard lock(mutex_);
    if (stopping_) throw std::logic_error("the program runtime is shutting down");
    queue_.push_back(std::move(run));
  }
  wake_->work_ready.notify_one();
  return handle;
}

ProgramHandle ProgramRuntime::start(std::string_view owner_scope, const ProgramVersion& version,
                                    ProgramInvocation invocation) {
  owner_.check();
  ProgramCatalog::Admitted admitted = config_.catalog->admitted(owner_scope, version.id());
  auto handle = std::make_shared<HandleState>();
  {
    std::lock_guard lock(mutex_);
    // The counter steps under the lock, so concurrent starts on this runtime get different ids.
    // With the counter at 3 and version id "12345678abcdefghijklmnop" the run is
    // "run-3-abcdefghijkl". substr throws std::out_of_range for a version id shorter than 8
    // characters.
    handle->run_id = "run-" + std::to_string(++next_run_) + "-" + version.id().substr(8, 12);
  }
  handle->version_id = version.id();
  auto run = new_run_state(std::string(owner_scope), admitted.version, admitted.bundle,
                           admitted.policy.clamp(invocation.budget), std::move(invocation.input),
                           std::move(invocation.trace_id));
  run->handle = std::move(handle);
  return submit(std::move(run));
}

ProgramResult ProgramRuntime::run(std::string_view owner_scope, const ProgramVersion& version,
                                  ProgramInvocation invocation) {
  owner_.check();
  // Checked before start(): the wait would refuse as well, but by then the run would already be
  // queued.
  refuse_wait_on_own_thread();
  return start(owner_scope, version, std::move(invocation)).wait();
}

// Continues a paused run as a new attempt under the same run id. The order matters: read and check
// the latest transition, rebuild the run, claim the pause, check that nothing was appended
// meanwhile, record the pause as consumed, and only then queue the run.
ProgramHandle ProgramRuntime::resume(std::string_view owner_scope, std::string_view run_id_view, ProgramResume resume) {
  owner_.check();
  std::string run_id(run_id_view);
  auto entry = config_.transition_store->latest_entry(run_id);
  // A run of another owner scope gives the same error as one that does not exist, so the caller
  // cannot tell the two apart.
  if (!entry || entry->transition.value("owner_scope", "") != owner_scope)
    throw std::invalid_argument("unknown program run '" + run_id + "'");
  json* t = &entry->transition;
  const std::string not_waiting = "program run '" + run_id + "' is not waiting for input";
  if (t->value("state", "") != "interrupted") throw std::invalid_argument(not_waiting);
  // An empty pending_id accepts whatever the run is waiting for; a given one must name that very
  // step.
  if (!resume.pending_id.empty() && resume.pending_id != t->value("operation_id", ""))
    throw std::invalid_argument("program run '" + run_id + "' is not waiting for '" + resume.pending_id + "'");
  ProgramCatalog::Admitted admitted = config_.catalog->admitted(owner_scope, (*t)["version_id"].get<std::string>());
  auto handle = std::make_shared<HandleState>();
  handle->run_id = run_id;
  handle->version_id = admitted.version.id();
  handle->attempt = (*t)["attempt"].get<std::uint64_t>() + 1;
  auto run = new_run_state(std::string(owner_scope), admitted.version, admitted.bundle, run_budget_from((*t)["budget"]),
                           (*t)["input"], resume.trace_id);
  // Still the step that paused, since the plan advances only when a step completes.
  run->pc = (*t)["pc"].get<std::size_t>();
  run->previous = (*t)["previous"];
  run->usage = program_usage_from((*t)["usage"]);
  run->elapsed_before_ms = run->usage.wall_time_ms;
  for (const auto& step : (*t)["trace"]) run->trace.push_back(step.get<std::string>());
  run->resume_value = std::move(resume.value);
  run->resume_checkpoint = t->value("checkpoint_id", "");
  run->handle = std::move(handle);
  // The pause is claimed as every answer of a pause is, through the engine
  // (its core's pause): of several resumes at once, however many threads make
  // them, one holds it and every other is refused like a resume of a consumed
  // pause. The claim goes with the run to its core's resume_from.
  try {
    run->claim = graph::claim_pause(config_.checkpoint_store, run->resume_checkpoint, run->handle->token);
  } catch (const std::runtime_error&) {
    throw std::invalid_argument(not_waiting);
  }
  // Under the claim no other resume goes on; an earlier answer's end (a
  // failure that gives the pause back is written after its core stopped) is
  // all that may have come since the read, and then this read is stale.
  auto now = config_.transition_store->latest_entry(run_id);
  // The count is compared because the state would not tell. Say this call read one entry,
  // "interrupted", and then an earlier resume appended "resumed", "failed" and a new
  // "interrupted": the state looks the same, but the count is 4 instead of 1.
  if (!now || now->count != entry->count) throw std::invalid_argument(not_waiting);
  json consumed = std::move(*t);
  // Appended before the run is queued, so the attempt's own transitions follow it, and a later
  // resume() finds a state other than "interrupted" and is refused.
  consumed["state"] = "resumed";
  config_.transition_store->append(run_id, std::move(consumed));
  return submit(std::move(run));
}

// Starts whichever version is active for the owner scope. The activation is read once and returned
// with the handle, so the caller sees which one the run was started from even if another is
// activated meanwhile.
std::pair<ProgramActivation, ProgramHandle> ProgramRuntime::start_active(RunInvocation invocation,
                                                                         const std::shared_ptr<ProgramEventSink>&) {
  owner_.check();
  auto activation = config_.catalog->activation(invocation.owner_scope);
  if (!activation)
    throw std::invalid_argument("owner scope '" + invocation.owner_scope + "' has no active program version");
  ProgramCatalog::Admitted admitted =
      config_.catalog->admitted(invocation.owner_scope, activation->active_version_id());
  ProgramHandle handle =
      start(invocation.owner_scope, admitted.version,
            ProgramInvocation{std::move(invocation.input), invocation.budget, std::move(invocation.trace_id), {}});
  return {*activation, handle};
}

// Body of each scheduler thread: takes one run at a time and executes it to its end, so the number
// of threads bounds how many runs progress at once.
void ProgramRuntime::scheduler_loop() {
  own_runtime = this;
  for (;;) {
    std::shared_ptr<RunState> run;
    {
      std::unique_lock lock(mutex_);
      wake_->work_ready.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      run = std::move(queue_.front());
      queue_.pop_front();
      // The clock starts when a thread takes the run, so time spent in the queue does not count
      // against the wall limit.
      run->started = Clock::now();
      std::uint64_t wall = run->budget.wall_time_ms;
      if (wall) {
        // With a limit of 10000 ms and 4000 ms used by earlier attempts, the deadline is 6000 ms
        // from now. With nothing left it is now, and the watchdog cancels the run on its next
        // scan.
        std::uint64_t rest = wall > run->elapsed_before_ms ? wall - run->elapsed_before_ms : 0;
        run->deadline = run->started + std::chrono::milliseconds(rest);
      }
      // Done under the same lock as the pop, so shutdown() finds the run in the queue or among the
      // running ones, not in neither.
      running_.push_back(run);
    }
    // The watchdog may be sleeping towards a later deadline, or without one, and has to take this
    // run's into account.
    wake_->deadlines_changed.notify_all();
    execute(*run);
    std::lock_guard lock(mutex_);
    std::erase(running_, run);
  }
}

// Holds mutex_ except while it sleeps, so running_ cannot change during a scan and a notification
// sent after a change is not lost.
void ProgramRuntime::watchdog_loop() {
  own_runtime = this;
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    std::optional<Clock::time_point> next;
    auto now = Clock::now();
    for (auto& run : running_) {
      if (!run->deadline || run->deadline_fired) continue;
      if (*run->deadline <= now) {
        run->deadline_fired = true;
        // Set before the cancel: the executing thread reads the flag once it sees the token
        // cancelled, and the other order could report a timeout as a plain cancellation.
        run->handle->timed_out = true;
        run->handle->token->cancel();
      } else if (!next || *run->deadline < *next) {
        next = run->deadline;
      }
    }
    // Sleeps until the nearest deadline: with runs due in 500 and 200 ms it waits 200. Waking
    // early, or for a run that has since finished, only costs another scan.
    if (next)
      wake_->deadlines_changed.wait_until(lock, *next);
    else
      wake_->deadlines_changed.wait(lock);
  }
}

namespace {

// Walks a run's plan from its current pc on the scheduler thread. A step either sets the output or
// runs a core, whose output channels become the "previous" value for later steps.
class PlanInterpreter {
 public:
  PlanInterpreter(RunState& run, const RuntimeConfig& config) : run_(run), config_(config) {}

  // The output when the plan completes; a Stop otherwise.
  std::variant<json, Stop> interpret() {
    // Stays null if the plan has no output step. Such a step does not end the plan, so a later one
    // replaces the value of an earlier one.
    json output;
    const json& plan = run_.bundle.plan();
    // pc is not reset here, which is how a resumed run enters the plan at its paused step.
    // Returning from the body skips next_step(), so pc stays on the step that stopped.
    for (; run_.pc < plan.size(); next_step()) {
      if (auto stop = check_limits()) return *stop;
      // A resumed step was counted when it first ran.
      if (!run_.resume_value) {
        std::lock_guard lock(run_.progress);
        ++run_.usage.program_operations;
      }
      const json& step = plan[run_.pc];
      if (step.value("op", "") == "output") {
        output = resolve(step.value("value", json()), run_);
        continue;
      }
      if (auto stop = run_core(step)) return *stop;
    }
    return output;
  }

 private:
  void next_step() {
    std::lock_guard lock(run_.progress);
    ++run_.pc;
  }

  // Runs before each step; the token comes first, so a cancelled run is not reported as out of
  // budget. The resumed step is exempt from the operation limit: with a limit of 2 and a pause in
  // the second operation, usage is already 2 and the answer could otherwise not be delivered.
  std::optional<Stop> check_limits() {
    if (run_.handle->token->is_cancelled()) return token_stop(run_);
    if (!run_.resume_value && run_.budget.max_program_operations &&
        run_.usage.program_operations >= run_.budget.max_program_operations)
      return Stop{ProgramTerminalStatus::BudgetExhausted, exhausted("max_program_operations"), {}, {}};
    return std::nullopt;
  }

  ProgramFailure exhausted(const char* limit) {
    ProgramFailure f;
    f.code = "budget_exhausted";
    f.message = std::string("the run used up its ") + limit;
    f.operation_id = step_id(run_);
    f.witness = json{{"limit", limit}};
    return f;
  }

  // Runs one core, or continues its paused run, within the core steps that are left. Returns
  // nothing when the core completes and a Stop when it pauses or exhausts the budget; other
  // failures leave as exceptions for execute() to classify.
  std::optional<Stop> run_core(const json& step) {
    std::string core_name = step.value("core", "");
    const SealedCoreDefinition* core = run_.bundle.find_core(core_name);
    if (!core) throw std::runtime_error("the plan names unknown core '" + core_name + "'");
    // With a limit of 100 and 70 steps used this is 30. After the check below, 0 can only mean
    // that there is no limit.
    std::uint64_t steps_left = left(run_.budget.max_core_steps, run_.usage.core_steps);
    if (run_.budget.max_core_steps && steps_left == 0)
      return Stop{ProgramTerminalStatus::BudgetExhausted, exhausted("max_core_steps"), {}, {}};

    graph::EngineConfig engine_config{graph::NodeContext{}, config_.checkpoint_store, 1, &llm::make_run_state};
    graph::EngineResources resources;
    resources.registry = config_.catalog->graph_registry();
    auto engine = graph::GraphEngine::build(core->definition, std::move(engine_config), std::move(resources));

    graph::RunConfig rc;
    rc.thread_id = step_id(run_);
    rc.cancel_token = run_.handle->token;
    if (config_.native_history_archive)
      llm::change_run_options(rc,
                              [&](llm::RunOptions& o) { o.native_history_archive = config_.native_history_archive; });
    if (steps_left) rc.max_steps = static_cast<std::int32_t>(std::min<std::uint64_t>(steps_left, INT32_MAX));
    // Every node task counts, those inside the core's subgraphs too, and the
    // budget stops them; what ran is counted however the run ends.
    rc.task_tally = std::make_shared<graph::TaskTally>(steps_left);
    // Counts in its destructor, so that a return, a pause and an exception all pass through it
    // before execute() saves the usage. Core "plan" running nodes "a" and "b" adds 2 core steps
    // and the entries "plan:a" and "plan:b".
    struct Count {
      RunState& run;
      const std::string& core;
      const graph::TaskTally& tally;
      ~Count() {
        auto trace = tally.trace();
        std::lock_guard lock(run.progress);
        run.usage.core_steps += trace.size();
        for (const auto& node : trace) run.trace.push_back(core + ":" + node);
      }
    } count{run_, core_name, *rc.task_tally};
    graph::RunResult r;
    // Remembered now because resume_value is emptied before the engine runs, and the handler below
    // still has to know.
    const bool answering = run_.resume_value.has_value();
    try {
      if (run_.resume_value) {
        json value = std::move(*run_.resume_value);
        // Moving the value out leaves the optional engaged. Without the reset, later steps would
        // be taken for resumed ones: not counted, and sent to resume_from.
        run_.resume_value.reset();
        graph::RunResources claimed;
        claimed.claim = std::move(run_.claim);
        r = engine->resume_from(rc, run_.resume_checkpoint, std::move(value), {}, {}, std::move(claimed));
      } else {
        rc.input = resolve(step.value("input", json::object()), run_);
        r = engine->run(rc);
      }
    } catch (const CancelledException&) {
      // Passed on untouched, so that execute() can turn it into Cancelled or TimedOut.
      throw;
    } catch (const std::exception&) {
      if (answering) note_given_back(*engine, rc.thread_id);
      // A subgraph stopped by the budget fails the node it runs in.
      if (!rc.task_tally->spent()) throw;
      return Stop{ProgramTerminalStatus::BudgetExhausted, exhausted("max_core_steps"), {}, {}};
    }
    if (r.interrupted) return paused(core_name, r);
    if (r.max_steps_exhausted())
      return Stop{ProgramTerminalStatus::BudgetExhausted, exhausted("max_core_steps"), {}, {}};
    // Replaced only when the core completes. A pause therefore saves the value of the step before
    // it.
    run_.previous = r.output_channels().to_json();
    return std::nullopt;
  }

  // An answer that failed before its first step was saved gives the core's
  // pause back (the engine's rule for every answer): the program's pause is
  // given back with it, so the answer can be given again.
  void note_given_back(graph::GraphEngine& engine, const std::string& thread_id) noexcept {
    try {
      // The thread id is the step id, the same in the paused attempt and in this one, so this
      // reads the state of the core that was being answered.
      auto view = engine.get_state(thread_id);
      if (view && view->value("interrupted", false))
        run_.given_back_checkpoint = view->value("checkpoint_id", std::string());
    } catch (...) {
      // The core cannot be read: the run stays failed, as it was.
    }
  }

  // Describes the core's pause as the program's own. The step id and checkpoint id placed here are
  // what transition_of() saves and resume() later looks for.
  Stop paused(const std::string& core_name, const graph::RunResult& r) {
    std::string operation = step_id(run_);
    ProgramInterrupt interrupt{
        r.interrupt_node, r.interrupt_value,
        ProgramPendingInput(operation, r.checkpoint_id, ProgramPendingInputKind::Input, ProgramPendingState::Awaiting,
                            r.interrupt_value, json::object(), std::nullopt),
        std::nullopt};
    CoreCheckpointIdentity checkpoint{core_name, run_.bundle.registry_fingerprint(), operation, r.checkpoint_id, 1};
    return Stop{ProgramTerminalStatus::Interrupted, std::nullopt, std::move(interrupt), std::move(checkpoint)};
  }

  RunState& run_;
  const RuntimeConfig& config_;
};

}  // namespace

// Executes one attempt and turns each way it can end into a terminal status. The handlers go from
// specific to general, and both normal and failed ends pass through finish.
void ProgramRuntime::execute(RunState& run) {
  auto finish = [&](ProgramTerminalStatus status, json output, const Stop* stop) {
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - run.started).count();
    {
      std::lock_guard lock(run.progress);
      // Total over all attempts: 4000 ms from earlier ones and 1500 ms now give 5500. The next
      // resume starts from this sum.
      run.usage.wall_time_ms = run.elapsed_before_ms + static_cast<std::uint64_t>(elapsed);
      run.usage.peak_concurrency = std::max<std::uint32_t>(run.usage.peak_concurrency, 1);
    }
    // Saved before the handle is completed, so a caller woken by an interrupted result can call
    // resume() at once and find the pause.
    config_.transition_store->append(
        run.handle->run_id,
        transition_of(
            run, status == ProgramTerminalStatus::Interrupted ? "interrupted" : std::string(to_string(status)), stop));
    if (status == ProgramTerminalStatus::Failed && !run.given_back_checkpoint.empty()) {
      // The failure is this attempt's result; the run waits for input again
      // where its core does, before anyone hears of the failure.
      json waits = transition_of(run, "interrupted", nullptr);
      // No Stop describes this pause, so the ids are filled in here. pc has not moved since the
      // pause, which makes step_id the same operation the caller answered. The attempt stays that
      // of the failed one: if it was 2, the next answer runs as 3.
      waits["operation_id"] = step_id(run);
      waits["checkpoint_id"] = run.given_back_checkpoint;
      config_.transition_store->append(run.handle->run_id, std::move(waits));
    }
    run.handle->complete(result_of(run, status, std::move(output), stop));
  };
  auto fail = [&](const char* code, const std::string& message, std::string node, std::uint32_t attempts,
                  std::exception_ptr cause) {
    ProgramFailure f{code,    message,         step_id(run), std::move(node), attempts, json{{"step", run.pc}},
                     nullptr, std::move(cause)};
    Stop stop{ProgramTerminalStatus::Failed, std::move(f), std::nullopt, std::nullopt};
    finish(ProgramTerminalStatus::Failed, nullptr, &stop);
  };
  if (run.handle->has_result()) return;  // completed as Cancelled while it queued
  try {
    auto outcome = PlanInterpreter(run, config_).interpret();
    if (auto* output = std::get_if<json>(&outcome))
      return finish(ProgramTerminalStatus::Completed, std::move(*output), nullptr);
    Stop& stop = std::get<Stop>(outcome);
    finish(stop.status, nullptr, &stop);
  } catch (const CancelledException&) {
    // The exception does not say who cancelled; the timed_out flag does.
    Stop stop = token_stop(run);
    finish(stop.status, nullptr, &stop);
  } catch (const graph::NodeExecutionError& e) {
    // Keeps the node's name, its number of attempts and the underlying cause, which the more
    // general handlers below do not have.
    fail("node_failed", e.what(), e.node_name, static_cast<std::uint32_t>(e.attempts), e.cause);
  } catch (const std::exception& e) {
    fail("runtime_error", e.what(), "", 0, std::current_exception());
  } catch (...) {
    if (handling_forced_unwind()) throw;  // the thread is being ended: let the unwind through
    fail("runtime_error", "unknown error", "", 0, std::current_exception());
  }
}

}  // namespace tarvello::program
