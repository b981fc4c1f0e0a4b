#pragma once
// The entries of a run: a fresh start (run, run_stream) and a continuation
// from a checkpoint (resume, resume_from).
#include "engine/core/graph/detail/engine_impl.h"
#include "engine/core/graph/detail/runner.h"

namespace tarvello::graph {

RunResult start_run(GraphEngine::Impl& graph, const RunConfig& config, const RunMetadata* metadata,
                    const EventFn& on_event);
// With claim, the run goes on only while `from` is still the latest
// checkpoint of its thread (a resume answering a pause); the loser raises
// "<operation>: thread ... has no pending interrupt". `hold` is the run's
// hold on the thread (hold_run), taken before `from` was read; config, when
// given, carries the token the hold was taken with.
RunResult continue_run(GraphEngine::Impl& graph, const Checkpoint& from, const std::string& thread_id, json value,
                       const EventFn& on_event, const RunConfig* config, const RunMetadata* metadata, bool claim,
                       const char* operation, ThreadHold hold);
// A run's hold on its thread of the engine's store, taken with the run's
// token (made in config when it has none) before the run reads the thread;
// before_wait as hold_thread's.
ThreadHold hold_run(const GraphEngine::Impl& graph, RunConfig& config, const char* operation,
                    const BeforeWait& before_wait = nullptr);
// A run inside a node (a subgraph node's): a fresh run on config.input, or
// the continuation of nested.paused; see NestedRun. Its context is `inner`
// (inner_run_context of the outer run's), or one made from config when the
// node was called outside a run.
RunResult run_nested(GraphEngine::Impl& graph, const RunConfig& config, NestedRun& nested, const RunContext* inner);

}  // namespace tarvello::graph
