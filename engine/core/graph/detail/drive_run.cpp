#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "engine/core/graph/detail/checkpointing.h"
#include "engine/core/graph/detail/live_runs.h"
#include "engine/core/graph/detail/runner.h"

// How a run is driven: as far as plain calls take it on the calling thread,
// then on a context of its own, here or through the caller's awaiter.
namespace tarvello::graph {

namespace {
// The context the last run on this thread drove, kept for its next run:
// making one costs more than a short run. A run taking it leaves the slot
// empty, so a run inside a run (a subgraph node) makes one of its own.
thread_local std::shared_ptr<asio::io_context> spare_context;

// The awaiter of AwaitElsewhere's scope, until the run it is for takes it.
thread_local const RunAwaiter* run_awaiter = nullptr;

// A run with everything it works on. Its rest (past the first await) may be
// driven by another thread, and may outlive the caller that began it.
struct DrivenRun {
  DrivenRun(GraphEngine::Impl& g, std::shared_ptr<const Settings> s, RunPlan&& p)
      : plan(std::move(p)),
        claim_store(plan.claim.pause ? s->checkpoints : nullptr),
        live(plan.ctx.cancel_token),
        leave{g, s->cached_nodes.empty() ? std::string() : plan.ctx.run_id},
        runner(g, std::move(s), plan) {}

  // Execution-scoped cache entries serve this run only: they go when it ends.
  struct Leave {
    GraphEngine::Impl& g;
    std::string cached_run;
    Leave(GraphEngine::Impl& graph, std::string run) : g(graph), cached_run(std::move(run)) { ++g.active_runs; }
    ~Leave() {
      --g.active_runs;
      if (!cached_run.empty()) g.cache.drop_execution(cached_run);
    }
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

  // The run goes on with something to await, on a context of its own on
  // this thread. The context is shared, so a pool thread that still holds a
  // piece of a finished parallel step can drop it after the run has returned.
  RunResult finish(Runner::Wait wait) {
    std::shared_ptr<asio::io_context> io = std::move(spare_context);
    if (io)
      io->restart();
    else
      io = std::make_shared<asio::io_context>(1);
    std::optional<RunResult> result;
    std::exception_ptr error;
    asio::co_spawn(*io, runner.execute(wait), [&](std::exception_ptr e, RunResult r) {
      if (e)
        error = e;
      else
        result.emplace(std::move(r));
    });
    try {
      io->run();
    } catch (...) {
      give_back_claim();
      throw;
    }
    // Out of work: nothing of this run is left on it. It is kept for the next
    // run only while no pool thread still holds it, so nothing late of this run
    // can land on the next. (A handler that threw out of run() leaves the
    // context to be dropped.)
    if (io.use_count() == 1) spare_context = std::move(io);
    if (error) {
      give_back_claim();
      std::rethrow_exception(error);
    }
    return std::move(*result);
  }

  RunPlan plan;
  std::optional<Checkpoint> pause;  // a copy of the claimed pause, once the rest may outlive the caller
  std::shared_ptr<CheckpointStore> claim_store;
  LiveRun live;
  Leave leave;
  Runner runner;
};
}  // namespace

AwaitElsewhere::AwaitElsewhere(const RunAwaiter& awaiter) : previous_(std::exchange(run_awaiter, &awaiter)) {}

AwaitElsewhere::~AwaitElsewhere() { run_awaiter = previous_; }

// A run goes as far as plain calls take it on the calling thread; one with
// something to await goes on on this thread, or through the awaiter the
// caller set for it.
RunResult drive_run(GraphEngine::Impl& graph, std::shared_ptr<const Settings> settings, RunPlan& plan) {
  const RunAwaiter* awaiter = plan.nested ? nullptr : std::exchange(run_awaiter, nullptr);
  plan.ctx.graph_name = graph.graph.name;
  auto run = std::make_shared<DrivenRun>(graph, std::move(settings), std::move(plan));
  if (awaiter) {
    // A call to the store may outlive the caller, who owns the pause the run claims.
    if (run->claim_store && run->claim_store->waits_outside_process()) run->own_pause();
    run->runner.await_store_calls(awaiter, run);
  }
  Runner::Wait wait;
  try {
    wait = run->runner.advance();
  } catch (...) {
    run->give_back_claim();
    throw;
  }
  if (wait == Runner::Wait::Ended) return run->runner.take_result();
  if (!awaiter) return run->finish(wait);
  run->own_pause();
  return (*awaiter)([run, wait] { return run->finish(wait); }, AwaitKind::Rest);
}

}  // namespace tarvello::graph
