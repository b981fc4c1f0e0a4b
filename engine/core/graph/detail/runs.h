#pragma once
// The entries of a run: a fresh start (run, run_stream) and a continuation
// from a checkpoint (resume, resume_from).
#include "engine/core/graph/detail/engine_impl.h"

namespace tarvello::graph {

RunResult start_run(GraphEngine::Impl& graph, const RunConfig& config, const RunMetadata* metadata,
                    const EventFn& on_event);
// With claim, the run goes on only while `from` is still the latest
// checkpoint of its thread (a resume answering a pause); the loser raises
// "<operation>: thread ... has no pending interrupt".
RunResult continue_run(GraphEngine::Impl& graph, const Checkpoint& from, const std::string& thread_id, json value,
                       const EventFn& on_event, const RunConfig* config, const RunMetadata* metadata, bool claim,
                       const char* operation);

}  // namespace tarvello::graph
