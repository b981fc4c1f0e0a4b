#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "engine/core/base/worker_pool.h"
#include "engine/core/graph/detail/checkpointing.h"
#include "engine/core/graph/detail/live_runs.h"
#include "engine/core/graph/detail/runner.h"
#include "engine/core/hooks/hook_errors.h"
#include "sdk/core/sanitizers.h"

// How a run is driven: as far as plain calls take it on the calling thread,
// then on a context of its own, here or through the caller's awaiter.
namespace tarvello::graph {

namespace {
// The context the last run on this thread drove, kept for its next run:
// making one costs more than a short run. A run taking it leaves the slot
// empty, so a run inside a run (a subgraph node) makes one of its own.
thread_local std::shared_ptr<asio::io_context> spare_context;

// The AwaitElsewhere scope of this thread, until the run it is for takes it.
thread_local const AwaitElsewhere* await_scope = nullptr;

// The run this thread drives in slices for a caller that must stay
// responsive, while it does (the innermost, where a node's own code starts a
// run of its own).
struct SlicedDrive {
  asio::io_context* io;
  // A task this thread must not run comes next: the rest goes to the
  // caller's awaiter, and the drive hands its context over.
  bool hand_over = false;
  // A stop a task raised on this thread (Ctrl-C in a node's own code), until
  // the drive takes it.
  std::exception_ptr stop;
};
thread_local SlicedDrive* driving = nullptr;

// For its scope, the calling thread drives drive (or, given none, a run
// that is not driven in slices: a subgraph's inside a node).
struct DrivingScope {
  SlicedDrive* outer;
  explicit DrivingScope(SlicedDrive* drive) : outer(std::exchange(driving, drive)) {}
  ~DrivingScope() { driving = outer; }
  DrivingScope(const DrivingScope&) = delete;
  DrivingScope& operator=(const DrivingScope&) = delete;
};

}  // namespace

// A run with everything it works on, made before its plan is filled, so that
// the plan is written where the run works on it and never moved. Its rest
// (past the first await) may be driven by another thread, and may outlive the
// caller that began it.
struct DrivenRun {
  // Each member made as it is declared; a defaulted constructor would have
  // the whole (large) block zeroed first.
  DrivenRun() {}  // NOLINT(modernize-use-equals-default)

  // The run begins: it counts as the engine's, its token as live, and its
  // runner takes the plan as filled.
  void begin(GraphEngine::Impl& g, std::shared_ptr<const Settings> s) {
    leave.emplace(g);
    if (!s->cached_nodes.empty()) leave->cached_run = plan.ctx.run_id;
    claim_store = plan.claim.pause ? s->checkpoints : nullptr;
    if (plan.ctx.cancel_token) live.emplace(*plan.ctx.cancel_token);
    runner.emplace(g, std::move(s), plan);
  }

  // The run's share of the engine, let go of last (it is the first member):
  // execution-scoped cache entries serve this run only and go when it ends,
  // and an engine dropped while the run winds up is freed here.
  struct Leave {
    GraphEngine::Impl& g;
    std::shared_ptr<GraphEngine::Impl::RunShares> shares;
    std::string cached_run;  // the run's id, where its execution-scoped entries are dropped
    explicit Leave(GraphEngine::Impl& graph) : g(graph), shares(graph.run_shares) { shares->runs.fetch_add(1); }
    ~Leave() {
      if (!cached_run.empty()) g.cache.drop_execution(cached_run);
      // Past this count the engine may be gone, unless it was left to this run.
      if (shares->runs.fetch_sub(1) != 1 || !shares->waiting.load()) return;
      bool last_of_orphan = false;
      {
        std::lock_guard<std::mutex> lock(shares->mutex);
        last_of_orphan = shares->orphaned;
        shares->ended.notify_all();
      }
      if (last_of_orphan) delete &g;
    }
    Leave(const Leave&) = delete;
    Leave& operator=(const Leave&) = delete;
  };

  // A claimed answer that failed before a save settled its claim gives the
  // pause back, so that it can be answered again.
  void give_back_claim() noexcept {
    if (plan.claim.pause && !plan.claim.saved_as.empty() && !plan.claim.settled)
      reopen(*claim_store, *plan.claim.pause, plan.claim.saved_as);
  }

  // The rest may outlive the caller, who owns the pause the run claims.
  void own_pause() {
    if (!plan.claim.pause || plan.claim.settled || pause) return;
    pause = *plan.claim.pause;
    plan.claim.pause = &*pause;
  }

  // What the rest ends with, kept apart from the caller's frame: a rest left
  // to a pool thread ends after its caller has gone.
  struct Outcome {
    std::optional<RunResult> result;
    std::exception_ptr error;
  };

  // The run goes on with something to await, on a context of its own on
  // this thread. The context is shared, so a pool thread that still holds a
  // piece of a finished parallel step can drop it after the run has returned.
  static std::shared_ptr<asio::io_context> take_context() {
    std::shared_ptr<asio::io_context> io = std::move(spare_context);
    if (io)
      io->restart();
    else
      io = std::make_shared<asio::io_context>(1);
    return io;
  }

  std::shared_ptr<Outcome> start(asio::io_context& io, Runner::Wait wait) {
    auto outcome = std::make_shared<Outcome>();
    asio::co_spawn(io, runner->execute(wait), [outcome](std::exception_ptr e, RunResult r) {
      if (e)
        outcome->error = e;
      else
        outcome->result.emplace(std::move(r));
    });
    return outcome;
  }

  // Out of work: nothing of this run is left on the context. It is kept for
  // the next run only while no pool thread still holds it, so nothing late of
  // this run can land on the next. (A handler that threw out of run() leaves
  // the context to be dropped.)
  RunResult settle(std::shared_ptr<asio::io_context> io, Outcome& outcome) {
    if (io.use_count() == 1) spare_context = std::move(io);
    if (outcome.error) {
      give_back_claim();
      std::rethrow_exception(outcome.error);
    }
    return std::move(*outcome.result);
  }

  RunResult finish(Runner::Wait wait) {
    DrivingScope plain(nullptr);
    std::shared_ptr<asio::io_context> io = take_context();
    std::shared_ptr<Outcome> outcome = start(*io, wait);
    try {
      io->run();
    } catch (...) {
      give_back_claim();
      throw;
    }
    return settle(std::move(io), *outcome);
  }

  // The rest driven on this thread in the slices the caller's slicer asks
  // for, as long as it runs nothing that may hold the thread; from there on,
  // through the caller's awaiter. A caller that gives up stops the run, and
  // what is left of it winds up on a pool thread. No two threads ever drive
  // the context at once.
  static RunResult finish_in_slices(const std::shared_ptr<DrivenRun>& self, Runner::Wait wait, const RestSlicer& slicer,
                                    const RunAwaiter& awaiter) {
    std::shared_ptr<asio::io_context> io = take_context();
    std::shared_ptr<Outcome> outcome = self->start(*io, wait);
    std::exception_ptr thrown;  // by a handler, out of the context's run
    SlicedDrive drive{io.get(), false, nullptr};
    {
      DrivingScope scope(&drive);
      try {
        slicer([&](std::chrono::milliseconds most) {
          if (thrown || drive.stop || drive.hand_over) return true;
          try {
            io->run_for(most);
          } catch (...) {
            thrown = std::current_exception();
            return true;
          }
          return io->stopped() || drive.stop || drive.hand_over;
        });
      } catch (...) {
        if (drive.hand_over) io->restart();  // stopped only to be handed over
        give_up(self, std::move(io), std::move(outcome), thrown != nullptr);
        throw;
      }
    }
    if (drive.hand_over) io->restart();
    if (drive.stop && !io->stopped()) {
      give_up(self, std::move(io), std::move(outcome), thrown != nullptr);
      std::rethrow_exception(drive.stop);
    }
    if (thrown) {
      self->give_back_claim();
      std::rethrow_exception(thrown);
    }
    if (!drive.hand_over) return self->settle(std::move(io), *outcome);
    return awaiter(
        [self, io, outcome]() mutable {
          try {
            io->run();
          } catch (...) {
            self->give_back_claim();
            throw;
          }
          return self->settle(std::move(io), *outcome);
        },
        AwaitKind::Rest);
  }

  // The run is stopped through its token and winds up on a pool thread: its
  // coroutines still hold what the step's pool threads work on, so it is
  // freed by the thread that ran it to its end, never before. A wind-up the
  // pool drops unrun (the process is exiting) leaves what it holds to the
  // process's end.
  static void give_up(std::shared_ptr<DrivenRun> self, std::shared_ptr<asio::io_context> io,
                      std::shared_ptr<Outcome> outcome, bool failed) {
    if (self->plan.ctx.cancel_token) self->plan.ctx.cancel_token->cancel();
    struct Held {
      std::shared_ptr<DrivenRun> run;
      std::shared_ptr<asio::io_context> io;
      std::shared_ptr<Outcome> outcome;
      bool failed;
    };
    auto* held = new Held{std::move(self), std::move(io), std::move(outcome), failed};
    auto wind_up = [held] {
      std::unique_ptr<Held> own(held);
      try {
        if (!own->failed) own->io->run();
      } catch (...) {
        own->failed = true;
      }
      if (own->failed || own->outcome->error) own->run->give_back_claim();
      // What the run held goes here, on the thread that ran it.
    };
    if (held->io->stopped() || failed) return wind_up();
    std::function<void()> job = wind_up;
    try {
      BlockingPool::submit(job);
    } catch (const std::runtime_error&) {
      job();  // no pool thread (the process is exiting): the stopped run winds up here
    }
  }

  // Each set once the run begins; the share of the engine first, so that it
  // is let go of last.
  std::optional<Leave> leave;
  RunPlan plan;
  std::optional<Checkpoint> pause;  // a copy of the claimed pause, once the rest may outlive the caller
  std::shared_ptr<CheckpointStore> claim_store;
  std::optional<LiveRun> live;
  std::optional<Runner> runner;
};

bool driving_for_responsive_caller() noexcept { return driving != nullptr; }

void note_failure_on_driving_thread(const std::exception_ptr& failure) noexcept {
  if (!driving || driving->stop || !failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const HookTargetStopped&) {
    driving->stop = failure;
  } catch (...) {
  }
}

// The context stops, so that the slice driving it returns once this
// coroutine has suspended; the coroutine resumes where the awaiter runs the
// context next.
asio::awaitable<void> leave_responsive_thread() {
  SlicedDrive* drive = driving;
  if (!drive) co_return;
  drive->hand_over = true;
  drive->io->stop();
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

AwaitElsewhere::AwaitElsewhere(const RunAwaiter& awaiter, const RestSlicer* slicer)
    : awaiter_(awaiter), slicer_(slicer), previous_(std::exchange(await_scope, this)) {}

AwaitElsewhere::~AwaitElsewhere() { await_scope = previous_; }

// A run goes as far as plain calls take it on the calling thread; one with
// something to await goes on on this thread, or through the awaiter the
// caller set for it.
namespace {
// The block of the last run that ended on this thread, kept for its next run:
// a run's block is too large for the allocator's per-thread caches, and
// getting one from the heap costs a short run more than the rest of its
// set-up. One block a thread at most; a run's block ends on whichever thread
// lets go of the run last. Under AddressSanitizer every block comes from the
// heap, so that a run's lifetime stays checked.
struct SpareBlock {
  void* block = nullptr;
  std::size_t bytes = 0;
  ~SpareBlock() { ::operator delete(block, bytes); }
};
thread_local SpareBlock spare_block;

template <class T>
struct RunBlockAllocator {
  using value_type = T;
  RunBlockAllocator() noexcept = default;
  template <class U>
  RunBlockAllocator(const RunBlockAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)
  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
#ifndef OVRA_ASAN
    if (spare_block.block && spare_block.bytes == bytes)
      return static_cast<T*>(std::exchange(spare_block.block, nullptr));
#endif
    return static_cast<T*>(::operator new(bytes));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
#ifndef OVRA_ASAN
    if (!spare_block.block) {
      spare_block.block = p;
      spare_block.bytes = bytes;
      return;
    }
#endif
    ::operator delete(p, bytes);
  }
  template <class U>
  bool operator==(const RunBlockAllocator<U>&) const noexcept {
    return true;
  }
};
}  // namespace

PlannedRun::PlannedRun() : run_(std::allocate_shared<DrivenRun>(RunBlockAllocator<DrivenRun>{})) {}
PlannedRun::~PlannedRun() = default;
RunPlan& PlannedRun::plan() noexcept { return run_->plan; }

RunResult drive_run(GraphEngine::Impl& graph, std::shared_ptr<const Settings> settings, PlannedRun& planned) {
  std::shared_ptr<DrivenRun> run = std::move(planned.run_);
  RunPlan& plan = run->plan;
  const AwaitElsewhere* scope = plan.nested ? nullptr : std::exchange(await_scope, nullptr);
  const RunAwaiter* awaiter = scope ? &scope->awaiter() : nullptr;
  if (plan.ctx.graph_name != graph.graph.name) plan.ctx.graph_name = graph.graph.name;
  run->begin(graph, std::move(settings));
  if (awaiter) run->runner->await_store_calls(awaiter);
  Runner::Wait wait;
  try {
    wait = run->runner->advance();
  } catch (...) {
    run->give_back_claim();
    throw;
  }
  if (wait == Runner::Wait::Ended) return run->runner->take_result();
  if (!awaiter) return run->finish(wait);
  run->own_pause();
  if (scope->slicer()) return DrivenRun::finish_in_slices(run, wait, *scope->slicer(), *awaiter);
  return (*awaiter)([run, wait] { return run->finish(wait); }, AwaitKind::Rest);
}

}  // namespace tarvello::graph
