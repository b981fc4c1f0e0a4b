// The GraphEngine facade: compile and build, the run entries (blocking and
// awaitable), the state operations, and the engine's settings. The work is
// done by assembly, runs/runner, router and checkpointing.
#include "engine/core/graph/engine.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "engine/core/graph/builtin_nodes.h"
#include "engine/core/graph/checkpoint_store.h"
#include "engine/core/graph/detail/assembly.h"
#include "engine/core/graph/detail/checkpointing.h"
#include "engine/core/graph/detail/engine_impl.h"
#include "engine/core/graph/detail/runs.h"
#include "engine/core/graph/detail/thread_holds.h"
#include "engine/core/tools/tool_policy.h"
#include "engine/core/base/worker_pool.h"

namespace tarvello::graph {
namespace {

std::shared_ptr<CheckpointStore> required_store(const GraphEngine::Impl& e, const char* operation) {
  auto store = e.snapshot()->checkpoints;
  if (!store)
    throw std::runtime_error(std::string(operation) +
                             " needs a checkpoint store: call set_checkpoint_store() (for example with an "
                             "InMemoryCheckpointStore) first");
  return store;
}

// A whole blocking run on a thread of the blocking pool; the awaiting
// coroutine resumes on its own executor and never blocks.
template <class Fn>
asio::awaitable<RunResult> offload(Fn fn) {
  auto home = co_await asio::this_coro::executor;
  auto initiation = [fn = std::move(fn), home](auto handler) mutable {
    using Handler = decltype(handler);
    struct Pending {
      Handler handler;
      asio::executor_work_guard<asio::any_io_executor> work;
    };
    auto pending = std::make_shared<Pending>(Pending{std::move(handler), asio::make_work_guard(home)});
    auto job = std::make_shared<Fn>(std::move(fn));
    BlockingPool::submit([pending, job]() {
      std::exception_ptr error;
      RunResult result;
      try {
        result = (*job)();
      } catch (...) {
        error = std::current_exception();
      }
      auto ex = pending->work.get_executor();
      asio::post(
          ex, [pending, error, result = std::move(result)]() mutable { pending->handler(error, std::move(result)); });
    });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, RunResult)>(
      std::move(initiation), asio::use_awaitable);
}

}  // namespace

// --- construction ----------------------------------------------------------------

GraphEngine::GraphEngine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GraphEngine::~GraphEngine() {
  if (!impl_) return;
  // A run still ending (its rest on a pool thread, or given up at a stop and
  // winding up) works on the engine's parts: they are freed once it ends. A
  // run that takes longer (a node that does not heed its cancellation) frees
  // them itself when it ends.
  std::shared_ptr<Impl::RunShares> shares = impl_->run_shares;
  std::unique_lock<std::mutex> lock(shares->mutex);
  shares->waiting.store(true);
  if (!shares->ended.wait_for(lock, std::chrono::seconds(5), [&] { return shares->runs.load() == 0; })) {
    shares->orphaned = true;
    static_cast<void>(impl_.release());
  }
}

std::unique_ptr<GraphEngine> GraphEngine::compile(const json& definition, const NodeContext& ctx,
                                                  std::shared_ptr<CheckpointStore> store) {
  return EngineAssembler::make(assemble(GraphCompiler::compile(definition, ctx), ctx, std::move(store), nullptr));
}

std::unique_ptr<GraphEngine> GraphEngine::build(const json& definition, EngineConfig config,
                                                EngineResources resources) {
  Palette palette = resources.registry ? resources.registry->snapshot() : Palette::global();
  auto engine =
      EngineAssembler::make(assemble(GraphCompiler::compile(definition, config.node_context, std::move(palette)),
                                     config.node_context, std::move(config.checkpoint_store), config.run_extension));
  if (config.worker_count > 1) engine->set_worker_count(config.worker_count);
  return engine;
}

// --- runs --------------------------------------------------------------------------

RunResult GraphEngine::run(const RunConfig& config) { return start_run(*impl_, config, nullptr, {}); }

RunResult GraphEngine::run(const RunConfig& config, const RunMetadata& metadata) {
  return start_run(*impl_, config, &metadata, {});
}

RunResult GraphEngine::run_stream(const RunConfig& config, const EventFn& on_event) {
  return start_run(*impl_, config, nullptr, on_event);
}

RunResult GraphEngine::resume(const std::string& thread_id, json value, const EventFn& on_event,
                              std::shared_ptr<CancelToken> cancel_token) {
  auto store = required_store(*impl_, "resume");
  RunConfig config;
  config.thread_id = thread_id;
  config.cancel_token = std::move(cancel_token);
  // The pause the caller answers, when another held the thread as it was
  // asked (a run, an answer, an edit): the answer goes to that pause, or an
  // update made on it meanwhile, and never to a question the holder asked
  // after it, which nobody has seen.
  std::optional<std::string> asked;
  ThreadHold hold = hold_run(*impl_, config, "resume", [&](const HoldBlocker& holder) {
    auto seen = store->load_latest(thread_id);
    if (!seen) throw std::runtime_error("resume: thread '" + thread_id + "' has no checkpoint");
    if (holder.answering || !is_paused(*seen)) refuse_answer("resume", thread_id, seen->id);
    asked = seen->id;
  });
  auto latest = store->load_latest(thread_id);
  if (!latest) throw std::runtime_error("resume: thread '" + thread_id + "' has no checkpoint");
  // resume answers a pause and nothing else: a thread whose run completed,
  // stopped, or whose pause is answered already (a double click) has no
  // question for the answer, and going on would run finished work again.
  if (!is_paused(*latest) || (asked && latest->id != *asked && !continues_pause(*store, *latest, *asked)))
    refuse_answer("resume", thread_id, latest->id);
  return continue_run(*impl_, *latest, thread_id, std::move(value), on_event, &config, nullptr, true, "resume",
                      std::move(hold));
}

RunResult GraphEngine::resume_from(RunConfig config, std::string checkpoint_id, json value, EventFn on_event,
                                   RunMetadata metadata, RunResources resources) {
  auto store = required_store(*impl_, "resume_from");
  auto from = store->load_by_id(checkpoint_id);
  if (!from) throw std::runtime_error("resume_from: no checkpoint with id '" + checkpoint_id + "'");
  // A checkpoint id names one checkpoint of one thread: another thread's
  // state never continues under this one (ids reach clients and come back).
  if (!config.thread_id.empty() && from->thread_id != config.thread_id)
    throw std::runtime_error("resume_from: no checkpoint '" + checkpoint_id + "' on thread '" + config.thread_id + "'");
  std::string thread_id = from->thread_id;
  config.thread_id = thread_id;
  // An answer goes to the node that asked: a checkpoint that holds no
  // question has nobody to give one to.
  if (!value.is_null() && !holds_question(*from))
    throw std::runtime_error("resume_from: checkpoint '" + checkpoint_id + "' of thread '" + thread_id +
                             "' holds no question, so an answer has no node to go to; nothing ran. Pass no "
                             "resume_value to go on from it, or answer a checkpoint of a pause");
  // A claim taken when the answer was accepted (pause_claim.h) holds the
  // thread already, as the answer of the pause it read there; the run
  // answers with the claim's token unless the caller gave one.
  std::optional<std::string> seen_latest;
  ThreadHold hold;
  if (resources.claim) {
    if (!config.cancel_token) config.cancel_token = resources.claim.token();
    hold = take_claimed_hold(resources.claim, *store, thread_id);
  } else {
    // Where the thread stood when another held it as the call was made:
    // going on from the checkpoint the holder was going on from would do
    // again what the holder did, so the call is refused once the holder has
    // moved on.
    hold = hold_run(*impl_, config, "resume_from", [&](const HoldBlocker& holder) {
      auto seen = store->load_latest(thread_id);
      if (!seen) return;
      if (answer_in_progress(*store, *seen, from->id) || (holder.answering && seen->id == from->id && is_paused(*from)))
        refuse_answer("resume_from", thread_id, seen->id);
      seen_latest = seen->id;
    });
  }
  // Going on from the thread's latest checkpoint answers what it left to do,
  // and claims it as resume does; an earlier checkpoint starts a new branch,
  // except while an answer of that pause is still under way. An update made
  // while the pause waited lies on top of it and carries its question: the
  // answer goes on from there, the update with it.
  auto latest = store->load_latest(thread_id);
  if (latest && answer_in_progress(*store, *latest, from->id)) refuse_answer("resume_from", thread_id, latest->id);
  if (latest && seen_latest == from->id && latest->id != from->id && !continues_pause(*store, *latest, from->id)) {
    // A pause the holder answered meanwhile has no question left for this call.
    if (is_paused(*from)) refuse_answer("resume_from", thread_id, latest->id);
    refuse_moved_on("resume_from", thread_id, from->id, latest->id);
  }
  bool claim = false;
  if (latest) {
    if (latest->id != from->id && is_paused(*latest) && continues_pause(*store, *latest, from->id)) from = *latest;
    claim = latest->id == from->id && !from->next_nodes.empty();
  }
  return continue_run(*impl_, *from, thread_id, std::move(value), on_event, &config, &metadata, claim, "resume_from",
                      std::move(hold));
}

asio::awaitable<RunResult> GraphEngine::run_async(RunConfig config) {
  auto job = [this, config = std::move(config)] { return run(config); };
  co_return co_await offload(std::move(job));
}

void GraphEngine::run_detached(RunConfig config, EventFn on_event, RunDone done) {
  BlockingPool::submit(
      [this, config = std::move(config), on_event = std::move(on_event), done = std::move(done)]() mutable {
        std::exception_ptr error;
        RunResult result;
        try {
          result = start_run(*impl_, config, nullptr, on_event);
        } catch (...) {
          error = std::current_exception();
        }
        done(std::move(error), std::move(result));
      });
}

asio::awaitable<RunResult> GraphEngine::run_stream_async(RunConfig config, EventFn on_event) {
  auto job = [this, config = std::move(config), on_event = std::move(on_event)] {
    return run_stream(config, on_event);
  };
  co_return co_await offload(std::move(job));
}

asio::awaitable<RunResult> GraphEngine::resume_async(std::string thread_id, json value, EventFn on_event,
                                                     std::shared_ptr<CancelToken> cancel_token) {
  auto job = [this, thread_id = std::move(thread_id), value = std::move(value), on_event = std::move(on_event),
              cancel_token = std::move(cancel_token)]() mutable {
    return resume(thread_id, std::move(value), on_event, cancel_token);
  };
  co_return co_await offload(std::move(job));
}

// --- state ---------------------------------------------------------------------------

std::optional<json> GraphEngine::get_state(const std::string& thread_id) const {
  auto store = impl_->snapshot()->checkpoints;
  if (!store) return std::nullopt;
  auto latest = store->load_latest(thread_id);
  if (!latest) return std::nullopt;
  return state_view(*latest);
}

std::optional<json> GraphEngine::get_state(const std::string& thread_id, ChannelValues& values) const {
  auto store = impl_->snapshot()->checkpoints;
  if (!store) return std::nullopt;
  auto latest = store->load_latest(thread_id);
  if (!latest) return std::nullopt;
  json view = state_view(*latest, false);
  values = std::move(latest->channel_values);
  return view;
}

std::vector<Checkpoint> GraphEngine::get_state_history(const std::string& thread_id, int limit) const {
  auto store = impl_->snapshot()->checkpoints;
  if (!store || limit <= 0) return {};
  return store->list(thread_id, limit);
}

void GraphEngine::update_state(const std::string& thread_id, const json& values, const std::string& as_node) {
  if (!values.is_object()) throw std::invalid_argument("update_state: values must be an object of channel values");
  std::vector<ChannelWrite> writes;
  for (const auto& [channel, value] : values.items())
    writes.push_back(ChannelWrite{channel, value, ChannelWrite::Mode::REDUCE});
  update_state_writes(thread_id, writes, as_node);
}

void GraphEngine::update_state_writes(const std::string& thread_id, const std::vector<ChannelWrite>& writes,
                                      const std::string& as_node) {
  auto store = required_store(*impl_, "update_state");
  // An update changes the state a run left. On a thread without one (most
  // often a mistyped id) it would start a thread holding only the update,
  // and leave the meant one as it was. An id no store keeps whole is refused
  // as such first.
  check_checkpoint_key("thread_id", thread_id);
  // Made on what the thread's runs left, never under one still going: a run
  // saves over the thread's latest checkpoint, and would leave the update on
  // a branch nobody continues.
  ThreadHold hold = hold_thread(store, thread_id, HoldFor::Edit, "update_state");
  if (!store->load_latest(thread_id))
    throw std::invalid_argument("update_state: thread '" + thread_id +
                                "' has no checkpoint to update (is the thread id right?); run the graph on the "
                                "thread first, or pass the values as the input of that run");
  update_thread(*impl_, *store, hold, thread_id, writes, as_node);
}

std::string GraphEngine::fork(const std::string& source_thread_id, const std::string& new_thread_id,
                              const std::string& checkpoint_id) {
  auto store = required_store(*impl_, "fork");
  // A fork starts a thread of its own: onto its source, or onto a thread
  // with a history, it would be appended after that history, and the two
  // would read as one.
  if (new_thread_id == source_thread_id)
    throw std::invalid_argument("fork: the new thread id is the source thread '" + source_thread_id +
                                "'; a fork needs a thread id of its own");
  check_checkpoint_key("thread_id", new_thread_id);
  // Holds are taken in the order of the thread ids, whatever the direction:
  // fork(a, b) and fork(b, a) at once would otherwise each hold one thread
  // and wait for the other until the wait is refused. The source is read as
  // its last holder left it; the new thread is written.
  const bool source_first = source_thread_id < new_thread_id;
  ThreadHold source;
  ThreadHold target;
  if (source_first) source = hold_thread(store, source_thread_id, HoldFor::Read, "fork");
  target = hold_thread(store, new_thread_id, HoldFor::Edit, "fork");
  if (!source_first) source = hold_thread(store, source_thread_id, HoldFor::Read, "fork");
  if (store->load_latest(new_thread_id))
    throw std::invalid_argument("fork: thread '" + new_thread_id +
                                "' already has checkpoints of its own; fork onto a new thread id (or delete that "
                                "thread first with the store's delete_thread)");
  return fork_thread(*store, target, source_thread_id, new_thread_id, checkpoint_id);
}

// --- settings ------------------------------------------------------------------------

void GraphEngine::set_worker_count(std::size_t n) {
  if (n > kMaxWorkerCount)
    throw std::invalid_argument("set_worker_count: " + std::to_string(n) +
                                " worker threads is more than the maximum of " + std::to_string(kMaxWorkerCount));
  n = std::max<std::size_t>(n, 1);
  if (impl_->run_shares->runs.load() > 0)
    throw std::runtime_error("set_worker_count: the worker pool cannot be resized while a run is in progress");
  std::shared_ptr<WorkerPool> pool = n > 1 ? std::make_shared<WorkerPool>(n) : nullptr;
  impl_->change([&](Settings& s) {
    s.worker_count = n;
    s.pool = std::move(pool);
  });
}

void GraphEngine::set_worker_count_auto() {
  std::size_t n = std::thread::hardware_concurrency();
  set_worker_count(n == 0 ? 4 : std::min(n, kMaxWorkerCount));
}

std::size_t GraphEngine::worker_count() const { return impl_->snapshot()->worker_count; }

void GraphEngine::set_retry_policy(const RetryPolicy& policy) {
  impl_->change([&](Settings& s) { s.default_retry = policy; });
}

namespace {

// The subgraph node of definition (at any depth) whose inner graph has a node
// named name, as "outer/inner", or "".
std::string subgraph_holding(const json& definition, const std::string& name, const std::string& within) {
  const json* nodes = definition.is_object() && definition.contains("nodes") ? &definition["nodes"] : nullptr;
  if (!nodes || !nodes->is_object()) return {};
  for (const auto& [node, spec] : nodes->items()) {
    if (!spec.is_object() || spec.value("type", std::string()) != kSubgraphType || !spec.contains("config")) continue;
    const json& config = spec["config"];
    if (!config.is_object() || !config.contains("definition")) continue;
    const json& inner = config["definition"];
    const std::string path = within.empty() ? node : within + "/" + node;
    if (inner.is_object() && inner.contains("nodes") && inner["nodes"].is_object() && inner["nodes"].contains(name))
      return path;
    if (std::string deeper = subgraph_holding(inner, name, path); !deeper.empty()) return deeper;
  }
  return {};
}

// A setting for a node the graph does not have would do nothing, without a
// word: a misspelt name, or a node inside a subgraph node, whose inner nodes
// are not the graph's.
void require_node(const GraphEngine::Impl& g, const char* setting, const std::string& node_name) {
  if (g.node_index.count(node_name)) return;
  std::string message = std::string(setting) + ": the graph has no node '" + node_name + "'";
  for (const auto& spec : g.graph.nodes) {
    if (spec.type != kSubgraphType || !spec.config.is_object() || !spec.config.contains("definition")) continue;
    const json& inner = spec.config["definition"];
    std::string holder;
    if (inner.is_object() && inner.contains("nodes") && inner["nodes"].is_object() &&
        inner["nodes"].contains(node_name))
      holder = spec.name;
    else
      holder = subgraph_holding(inner, node_name, spec.name);
    if (!holder.empty())
      throw std::invalid_argument(message + "; '" + node_name + "' is a node inside the subgraph node '" + holder +
                                  "', whose inner nodes are not this graph's: set it on the subgraph node '" +
                                  spec.name + "', whose run its inner nodes are part of");
  }
  constexpr std::size_t kNamed = 20;
  std::string names;
  for (std::size_t i = 0; i < g.node_names.size() && i < kNamed; ++i) names += (i ? ", " : "") + g.node_names[i];
  if (g.node_names.size() > kNamed) names += ", ... (" + std::to_string(g.node_names.size()) + " in all)";
  throw std::invalid_argument(message + " (its nodes: " + (names.empty() ? std::string("none") : names) + ")");
}

}  // namespace

void GraphEngine::set_node_retry_policy(const std::string& node_name, const RetryPolicy& policy) {
  require_node(*impl_, "set_node_retry_policy", node_name);
  impl_->change([&](Settings& s) { s.node_retry[node_name] = policy; });
}

namespace {
// A reusable entry is served to any run whose graph state matches. The result
// of a node that makes governed calls stands for calls made under one run's
// hooks, journal and budgets, from what that run's thread assembles (which
// the state does not show): served to another thread it would skip all of
// these and answer from someone else's context.
void refuse_reuse_of_governed_calls(const GraphEngine::Impl& g, const std::string& node_name) {
  auto it = g.node_index.find(node_name);
  if (it == g.node_index.end() || !g.nodes[it->second]->makes_governed_calls()) return;
  throw std::invalid_argument(
      "set_node_cache_enabled: node '" + node_name +
      "' makes provider or tool calls (its own or its subgraph's), which each run's hooks, dispatch journal and "
      "budgets must meet; its results cannot be reused across runs (CacheScope.Reusable). Use "
      "CacheScope.Execution, or no cache");
}
}  // namespace

void GraphEngine::set_node_cache_enabled(const std::string& node_name, bool enabled, CacheKeyPolicy policy) {
  require_node(*impl_, "set_node_cache_enabled", node_name);
  if (enabled && policy.scope == CacheScope::Reusable) refuse_reuse_of_governed_calls(*impl_, node_name);
  impl_->change([&](Settings& s) {
    if (enabled)
      s.cached_nodes[node_name] = std::move(policy);
    else
      s.cached_nodes.erase(node_name);
  });
}

void GraphEngine::clear_node_cache() { impl_->cache.clear(); }
void GraphEngine::set_node_cache_max_entries(std::uint64_t max_entries) { impl_->cache.set_max_entries(max_entries); }
const NodeCache& GraphEngine::node_cache() const { return impl_->cache; }

void GraphEngine::set_checkpoint_store(std::shared_ptr<CheckpointStore> store) {
  impl_->change([&](Settings& s) { s.checkpoints = std::move(store); });
}
std::shared_ptr<CheckpointStore> GraphEngine::checkpoint_store() const { return impl_->snapshot()->checkpoints; }

void GraphEngine::set_store(std::shared_ptr<Store> store) {
  impl_->change([&](Settings& s) { s.store = std::move(store); });
}
std::shared_ptr<Store> GraphEngine::store() const { return impl_->snapshot()->store; }

namespace {
void refuse_if_governed(const Settings& s, const char* what) {
  if (!s.governed_by.empty())
    throw std::runtime_error(std::string("the engine's ") + what + " belongs to the " + s.governed_by +
                             " attached to it; change hooks and interposition through that profile's own handles");
}
}  // namespace

void GraphEngine::set_hook_runtime(std::shared_ptr<HookRuntime> runtime) {
  impl_->change([&](Settings& s) {
    refuse_if_governed(s, "hook runtime");
    s.hooks = std::move(runtime);
  });
}
void GraphEngine::set_run_extension_settings(std::shared_ptr<const RunExtensionSettings> settings) {
  impl_->change([&](Settings& s) {
    refuse_if_governed(s, "runtime interposition");
    s.extension = std::move(settings);
  });
}
void GraphEngine::install_governed(std::string holder, std::shared_ptr<HookRuntime> runtime,
                                   std::shared_ptr<const RunExtensionSettings> settings) {
  impl_->change([&](Settings& s) {
    s.governed_by = std::move(holder);
    s.hooks = std::move(runtime);
    s.extension = std::move(settings);
  });
}

// --- tool settings

void GraphEngine::set_tool_gate(ToolGate gate) {
  std::shared_ptr<const ToolGate> held = gate ? std::make_shared<const ToolGate>(std::move(gate)) : nullptr;
  impl_->change([&](Settings& s) { s.tool_gate = std::move(held); });
}
void GraphEngine::set_tool_execution_controller(std::shared_ptr<ToolExecutionController> controller) {
  impl_->change([&](Settings& s) { s.tool_controller = std::move(controller); });
}
std::shared_ptr<ToolExecutionController> GraphEngine::tool_execution_controller() const {
  return impl_->snapshot()->tool_controller;
}

const std::string& GraphEngine::get_graph_name() const { return impl_->graph.name; }
const NodeContext& GraphEngine::node_context() const { return impl_->ctx; }

}  // namespace tarvello::graph
