#pragma once
// A compiled graph and its runtime: runs in super-steps over versioned
// channels, with reducers, edges, conditions, barrier joins, commands, sends,
// retries, a node cache, interrupts and checkpoints.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "engine/core/graph/cache_scope.h"
#include "engine/core/graph/channel_write.h"
#include "engine/core/graph/checkpoint.h"
#include "engine/core/graph/checkpoint_store.h"
#include "engine/core/graph/graph_event.h"
#include "engine/core/graph/node_cache.h"
#include "engine/core/graph/node_context.h"
#include "engine/core/graph/pause_claim.h"
#include "engine/core/graph/registries.h"
#include "engine/core/graph/retry_policy.h"
#include "engine/core/graph/run_config.h"
#include "engine/core/graph/run_extension.h"
#include "engine/core/graph/run_metadata.h"
#include "engine/core/graph/run_result.h"
#include "engine/core/graph/store.h"
#include "engine/core/base/json.h"
#include "engine/core/tools/tool_gate.h"

namespace tarvello {
class HookRuntime;
class ToolExecutionController;
}  // namespace tarvello

namespace tarvello::graph {

using EventFn = std::function<void(const GraphEvent&)>;

// An event function that takes events whole, each in a shared block of its
// own. Given as an EventFn, it gets the events the engine builds itself built
// in that block, never moved or copied; an event that only passes through the
// engine (one a node emits) is copied into a block.
struct EventTaker {
  using Take = std::function<void(std::shared_ptr<GraphEvent>&&)>;
  Take take;
  // Optional: takes an event the emitting thread follows at once, on that
  // thread, with the call of a node that runs under the global lock (see
  // GraphNode::runs_under_global_lock), so the consumer may hand the event on
  // inside that call's own hold of the lock instead of taking it once more.
  // Without it such events go to take.
  Take take_before_locked_call = {};
  void operator()(const GraphEvent& event) const { take(std::make_shared<GraphEvent>(event)); }
};

struct EngineConfig {
  NodeContext node_context;
  std::shared_ptr<CheckpointStore> checkpoint_store;
  std::size_t worker_count = 1;
  // Fills the extension slot of each run of the engine and of its subgraphs
  // (run_extension.h); empty: runs carry no extension.
  RunExtensionFactory run_extension = nullptr;
};

struct EngineResources {
  std::shared_ptr<void> reserved_0;
  std::shared_ptr<void> reserved_1;
  std::shared_ptr<void> reserved_2;
  std::shared_ptr<GraphRegistry> registry;
};

// Per-run collaborators of resume_from: the claim of the pause it answers,
// taken when the answer was accepted (pause_claim.h); none: resume_from
// claims it itself.
struct RunResources {
  PauseClaim claim;
};

struct CacheKeyPolicy {
  CacheScope scope = CacheScope::Execution;
  // Both empty: the default key (node name, scope and the canonical input state).
  std::function<std::string(const std::string& node, const GraphState& state)> key;
  std::function<bool(const NodeResult& result)> admit;
};

// Cancels every run in flight and every run started from now on (process
// exit: runs stop at their next step instead of keeping threads busy).
void cancel_all_runs_for_exit();

// Where a blocking run goes on once it must await something (a step's tasks on
// the pool, a tool, a provider, a hook): given the rest of the run, it returns
// that rest's result, or throws. The rest owns everything the run works on,
// so it may be driven on another thread, and may go on after the awaiter has
// thrown (the awaiter then stops it, through the run's cancel token). A call
// to a store that waits outside the process (a database) is handed over the
// same way, as a rest whose result is ignored (AwaitKind::StoreCall), for the
// awaiter to make in place once it has given up what the wait must not keep
// (an interpreter's lock): every long wait of such a store ends by itself at
// wait_interrupted(), so the run then goes on on the calling thread.
enum class AwaitKind : std::uint8_t { Rest, StoreCall };
using RunAwaiter = std::function<RunResult(std::function<RunResult()> rest, AwaitKind kind)>;

// How a caller that must stay responsive drives the rest of its run on its
// own thread: given drive_some, which drives the rest for at most the time it
// is given and says whether the rest has ended, the slicer calls it until it
// says so, or throws to give up (the embedding's Ctrl-C). A run given up is
// stopped through its cancel token, winds up on a pool thread, and the
// slicer's exception reaches the caller.
using RestSlicer = std::function<void(const std::function<bool(std::chrono::milliseconds)>& drive_some)>;

// For its scope, the next blocking run the calling thread starts (not a run
// inside a node) goes on through `awaiter` once it must await; until then it
// runs on this thread, as every run does. Without one, the thread awaits
// itself. An embedding whose thread must stay responsive while a run awaits
// (the interpreter's main thread, for Ctrl-C) sets one. With a slicer, the
// rest of the run stays on this thread, driven through the slicer, as long as
// it runs nothing that may hold the thread (nodes that run under the
// embedding's lock only, whose own code sees Ctrl-C); store calls go to the
// awaiter, and so does the whole rest from a native node on (a provider's
// call, a tool, a subgraph).
class AwaitElsewhere {
 public:
  explicit AwaitElsewhere(const RunAwaiter& awaiter, const RestSlicer* slicer = nullptr);
  ~AwaitElsewhere();
  AwaitElsewhere(const AwaitElsewhere&) = delete;
  AwaitElsewhere& operator=(const AwaitElsewhere&) = delete;

  const RunAwaiter& awaiter() const noexcept { return awaiter_; }
  const RestSlicer* slicer() const noexcept { return slicer_; }

 private:
  const RunAwaiter& awaiter_;
  const RestSlicer* slicer_;
  const AwaitElsewhere* previous_;
};

// How a caller waits for a thread that another holds (a run, its remainder
// winding up after its caller was told it ended, an edit; in this process or,
// for a store that keeps holds of its own, anywhere): given wait_some, which
// waits at most the time it is given and says whether the wait is over, the
// waiter calls it until it says so, or throws to give up (the embedding's
// Ctrl-C). Set once by an embedding whose waiting threads must stay
// responsive; without one the caller simply waits. A wait lasts at most 30 s,
// then the call is refused.
using HoldWaiter = std::function<void(const std::function<bool(std::chrono::milliseconds)>& wait_some)>;
void set_hold_waiter(HoldWaiter waiter);

class GraphEngine {
 public:
  // Compiles against the process-wide registries. Throws GraphDefinitionError
  // on a definition that does not compile or validate.
  static std::unique_ptr<GraphEngine> compile(const json& definition, const NodeContext& ctx,
                                              std::shared_ptr<CheckpointStore> store);
  // Compiles against a snapshot of resources.registry when one is given.
  static std::unique_ptr<GraphEngine> build(const json& definition, EngineConfig config, EngineResources resources);
  ~GraphEngine();
  GraphEngine(const GraphEngine&) = delete;
  GraphEngine& operator=(const GraphEngine&) = delete;

  // Blocking runs drive their own executor on the calling thread (and the
  // engine's worker pool for parallel tasks).
  RunResult run(const RunConfig& config);
  RunResult run(const RunConfig& config, const RunMetadata& metadata);
  RunResult run_stream(const RunConfig& config, const EventFn& on_event);
  // cancel_token, when given, cancels the resumed run.
  RunResult resume(const std::string& thread_id, json value, const EventFn& on_event,
                   std::shared_ptr<CancelToken> cancel_token = nullptr);
  RunResult resume_from(RunConfig config, std::string checkpoint_id, json value, EventFn on_event, RunMetadata metadata,
                        RunResources resources);

  // The same runs as awaitables: they proceed once spawned.
  asio::awaitable<RunResult> run_async(RunConfig config);
  // A run on a thread of the engine's blocking pool, for callers that want
  // its outcome on that thread rather than on an executor of theirs: returns
  // at once, and done gets the failure or the result, exactly once, on that
  // thread, after on_event (which may be empty) has had every event. The
  // engine must outlive the run. Throws, without calling done, when no
  // thread can take the run (the process is exiting).
  using RunDone = std::function<void(std::exception_ptr, RunResult)>;
  void run_detached(RunConfig config, EventFn on_event, RunDone done);
  asio::awaitable<RunResult> run_stream_async(RunConfig config, EventFn on_event);
  // cancel_token, when given, cancels the resumed run.
  asio::awaitable<RunResult> resume_async(std::string thread_id, json value, EventFn on_event,
                                          std::shared_ptr<CancelToken> cancel_token = nullptr);

  // State operations run entirely on the calling thread.
  std::optional<json> get_state(const std::string& thread_id) const;
  // The same with every channel's "value" left null and the checkpoint's
  // values handed out, shared, through `values` (in the view's order).
  std::optional<json> get_state(const std::string& thread_id, ChannelValues& values) const;
  std::vector<Checkpoint> get_state_history(const std::string& thread_id, int limit) const;
  void update_state(const std::string& thread_id, const json& values, const std::string& as_node);
  void update_state_writes(const std::string& thread_id, const std::vector<ChannelWrite>& writes,
                           const std::string& as_node);
  std::string fork(const std::string& source_thread_id, const std::string& new_thread_id,
                   const std::string& checkpoint_id);

  // The most worker threads one engine's pool may have. More would buy no
  // parallelism on any machine this runs on, while a count taken at its word
  // (say 100000) could tie the machine up starting threads for minutes.
  static constexpr std::size_t kMaxWorkerCount = 1024;

  // Settings; each run works on a snapshot taken when it starts.
  // set_worker_count throws std::invalid_argument above kMaxWorkerCount,
  // before any thread starts; 0 counts as 1. The automatic count is the
  // machine's, capped at the maximum.
  void set_worker_count(std::size_t n);
  void set_worker_count_auto();
  std::size_t worker_count() const;
  void set_retry_policy(const RetryPolicy& policy);
  void set_node_retry_policy(const std::string& node_name, const RetryPolicy& policy);
  void set_node_cache_enabled(const std::string& node_name, bool enabled, CacheKeyPolicy policy);
  void clear_node_cache();
  void set_node_cache_max_entries(std::uint64_t max_entries);
  const NodeCache& node_cache() const;
  void set_checkpoint_store(std::shared_ptr<CheckpointStore> store);
  std::shared_ptr<CheckpointStore> checkpoint_store() const;
  void set_store(std::shared_ptr<Store> store);
  std::shared_ptr<Store> store() const;
  void set_hook_runtime(std::shared_ptr<HookRuntime> runtime);
  // What the engine adds to each run's extension (run_extension.h); the
  // library of the engine's factory defines it. Empty: nothing.
  void set_run_extension_settings(std::shared_ptr<const RunExtensionSettings> settings);
  // Installs both on behalf of `holder` (a runtime profile, named as users
  // know it), which governs them from then on: the two setters above refuse
  // with std::runtime_error naming it, so nothing detaches the holder's hooks
  // behind its back. A holder may install again.
  void install_governed(std::string holder, std::shared_ptr<HookRuntime> runtime,
                        std::shared_ptr<const RunExtensionSettings> settings);
  // The tool gate and the tool execution controller (empty: none, and the
  // conservative process default). Runs already going keep what they started with.
  void set_tool_gate(ToolGate gate);
  void set_tool_execution_controller(std::shared_ptr<ToolExecutionController> controller);
  std::shared_ptr<ToolExecutionController> tool_execution_controller() const;

  const std::string& get_graph_name() const;
  const NodeContext& node_context() const;

  struct Impl;

 private:
  friend struct EngineAssembler;
  explicit GraphEngine(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvello::graph
