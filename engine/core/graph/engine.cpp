#include "engine/core/graph/engine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "engine/core/chat_json.h"
#include "engine/core/graph/builtin_nodes.h"
#include "engine/core/graph/errors.h"
#include "engine/core/graph/join.h"
#include "engine/core/graph/validator.h"
#include "engine/core/tool_policy.h"
#include "engine/core/usage/usage_accumulator.h"
#include "engine/core/graph/provider_outcomes.h"
#include "engine/core/graph/typed_checkpoint.h"
#include "engine/core/graph/provider_messages_write.h"
#include "engine/core/worker_pool.h"

namespace tarvello::graph {
namespace {

constexpr std::size_t kEnd = static_cast<std::size_t>(-1);

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---------------------------------------------------------------------------
// Runs in flight, so that process exit can cancel them.

struct LiveRuns {
  std::mutex mutex;
  std::unordered_set<std::shared_ptr<CancelToken>> tokens;
  bool closed = false;
};

std::function<void()>& between_steps_hook() {
  static auto* hook = new std::function<void()>;
  return *hook;
}

LiveRuns& live_runs() {
  static LiveRuns* l = new LiveRuns;
  return *l;
}

class LiveRun {
 public:
  explicit LiveRun(std::shared_ptr<CancelToken> token) : token_(std::move(token)) {
    auto& l = live_runs();
    std::lock_guard<std::mutex> lock(l.mutex);
    if (l.closed) token_->cancel();
    l.tokens.insert(token_);
  }
  ~LiveRun() {
    auto& l = live_runs();
    std::lock_guard<std::mutex> lock(l.mutex);
    l.tokens.erase(token_);
  }

 private:
  std::shared_ptr<CancelToken> token_;
};

// ---------------------------------------------------------------------------
// Node results as JSON, for pending writes of an interrupted step.

json write_to_json(const ChannelWrite& w) {
  return json{{"channel", w.channel}, {"value", w.value}, {"mode", static_cast<int>(w.mode)}};
}

ChannelWrite write_from_json(const json& j) {
  ChannelWrite w;
  w.channel = j.at("channel").get<std::string>();
  w.value = j.at("value");
  w.mode = j.value("mode", 0) == 1 ? ChannelWrite::Mode::OVERWRITE : ChannelWrite::Mode::REDUCE;
  return w;
}

json writes_to_json(const RecordList<ChannelWrite>& writes) {
  json out = json::array();
  for (const auto& w : writes) out.push_back(write_to_json(w));
  return out;
}

RecordList<ChannelWrite> writes_from_json(const json& j) {
  RecordList<ChannelWrite> out;
  if (j.is_array())
    for (const auto& w : j) out.push_back(write_from_json(w));
  return out;
}

// ---------------------------------------------------------------------------
// Tasks

struct Task {
  std::size_t node = 0;
  std::optional<json> send_input;  // set for a Send task
  std::string id;
};

struct TaskOutcome {
  std::optional<NodeResult> result;
  std::optional<NodeInterrupt> interrupt;
  std::exception_ptr error;
  std::int32_t attempts = 0;
};

}  // namespace

// ---------------------------------------------------------------------------

struct Settings {
  std::size_t worker_count = 1;
  std::shared_ptr<WorkerPool> pool;
  RetryPolicy default_retry;
  std::map<std::string, RetryPolicy> node_retry;
  std::map<std::string, CacheKeyPolicy> cached_nodes;
  std::shared_ptr<CheckpointStore> checkpoints;
  std::shared_ptr<Store> store;
  std::shared_ptr<HookRuntime> hooks;
  std::shared_ptr<RuntimeInterpositionController> interposition;
  // --- tool settings
  std::shared_ptr<const ToolGate> tool_gate;
  std::shared_ptr<ToolExecutionController> tool_controller;
};

struct Barrier {
  std::vector<std::string> sources;
  std::size_t target = 0;
};

struct GraphEngine::Impl {
  CompiledGraph graph;
  NodeContext ctx;
  std::vector<std::unique_ptr<GraphNode>> nodes;
  std::unordered_map<std::string, std::size_t> node_index;
  std::vector<std::vector<std::size_t>> static_targets;  // per node; kEnd for __end__
  std::vector<std::size_t> start_targets;
  std::vector<std::vector<const ConditionalEdgeSpec*>> conditionals;  // per node
  std::vector<const ConditionalEdgeSpec*> start_conditionals;
  std::vector<Barrier> barriers;
  std::vector<std::vector<std::size_t>> barriers_of;  // per node: barriers it feeds
  std::unordered_map<std::string, const ChannelSpec*> channels;

  mutable std::mutex settings_mutex;
  std::shared_ptr<const Settings> settings = std::make_shared<Settings>();
  std::atomic<int> active_runs{0};
  NodeCache cache;

  std::shared_ptr<const Settings> snapshot() const {
    std::lock_guard<std::mutex> lock(settings_mutex);
    return settings;
  }
  template <class Fn>
  void change(Fn&& fn) {
    std::lock_guard<std::mutex> lock(settings_mutex);
    auto next = std::make_shared<Settings>(*settings);
    fn(*next);
    settings = std::move(next);
  }

  std::size_t index_of(const std::string& name, const char* what) const {
    if (name == kEndNode) return kEnd;
    auto it = node_index.find(name);
    if (it == node_index.end()) throw std::runtime_error(std::string(what) + " names unknown node '" + name + "'");
    return it->second;
  }

  void apply_write(GraphState& state, const ChannelWrite& w) const;
  GraphState fresh_state() const;
  json tasks_json(const std::vector<Task>& tasks) const;
  std::vector<Task> tasks_from(const Checkpoint& c) const;
};

namespace {

struct RunPlan {
  std::string thread_id;
  GraphState state;
  std::map<std::string, std::set<std::string>> barrier_state;
  std::vector<Task> tasks;
  std::int64_t step = 0;
  std::string parent_id;                // the checkpoint this run continues from
  std::string pending_writes_of;        // where an interrupted step's finished writes are kept
  std::optional<json> resume_value;
  std::int32_t max_steps = 50;
  RunContext ctx;
  EventFn on_event;
  StreamMode mode = StreamMode::ALL;
  std::shared_ptr<CancelToken> cancel;
};

bool admits(StreamMode mode, GraphEvent::Type type) {
  switch (type) {
    case GraphEvent::Type::LLM_TOKEN:
      return has_flag(mode, StreamMode::TOKENS);
    case GraphEvent::Type::CHANNEL_WRITE:
      return has_flag(mode, StreamMode::UPDATES);
    default:
      return has_flag(mode, StreamMode::EVENTS) || has_flag(mode, StreamMode::DEBUG);
  }
}

class Runner {
 public:
  Runner(GraphEngine::Impl& engine, std::shared_ptr<const Settings> settings, RunPlan plan, bool save_before)
      : e_(engine), s_(std::move(settings)), p_(std::move(plan)), save_before_(save_before) {
    if (p_.on_event) {
      sink_ = [this](const GraphEvent& ev) { emit(ev); };
    }
  }

  asio::awaitable<RunResult> execute();
  std::shared_ptr<asio::io_context> home_;  // the context the run is driven on

 private:
  void emit(const GraphEvent& ev) {
    if (p_.on_event && admits(p_.mode, ev.type)) p_.on_event(ev);
  }
  // Event data is built only when a listener admits the type.
  template <class MakeData>
  void emit(GraphEvent::Type type, const std::string& node, MakeData&& make) {
    if (p_.on_event && admits(p_.mode, type)) p_.on_event(GraphEvent{type, node, make()});
  }
  void check_cancelled(const char* where) const {
    if (p_.cancel && p_.cancel->is_cancelled())
      throw CancelledException(std::string("tarvello: run cancelled \u2014 ") + where);
    if (p_.ctx.deadline && std::chrono::steady_clock::now() >= *p_.ctx.deadline)
      throw CancelledException(std::string("tarvello: run deadline exceeded \u2014 ") + where);
  }

  asio::awaitable<std::vector<TaskOutcome>> run_step(const std::vector<Task>& tasks,
                                                      const std::map<std::string, PendingWrite>& done);
  asio::awaitable<TaskOutcome> run_task(const Task& task);
  // The tasks of one parallel step, taken one at a time by its pullers.
  struct Pulling {
    const std::vector<Task>& tasks;
    const std::vector<std::size_t>& to_run;
    std::vector<TaskOutcome>& outcomes;
    std::atomic<std::size_t> next{0};
  };
  asio::awaitable<bool> pull(Pulling& pulling);
  void save(CheckpointPhase phase, const std::vector<Task>& next, json metadata_extra = json::object());
  RunResult finish(bool exhausted, bool completed);

  GraphEngine::Impl& e_;
  std::shared_ptr<const Settings> s_;
  RunPlan p_;
  StreamSink sink_;
  bool save_before_;
  std::vector<char> scheduled_;  // per node, during successor computation
  std::vector<std::string> trace_;
  std::string last_checkpoint_;
};

void Runner::save(CheckpointPhase phase, const std::vector<Task>& next, json metadata_extra) {
  if (!s_->checkpoints) return;
  Checkpoint c;
  c.id = Checkpoint::generate_id();
  c.thread_id = p_.thread_id;
  c.channel_values = p_.state.values_json();
  c.channel_versions = p_.state.versions_json();
  c.parent_id = last_checkpoint_.empty() ? p_.parent_id : last_checkpoint_;
  c.current_node = trace_.empty() ? std::string() : trace_.back();
  for (const auto& t : next) c.next_nodes.push_back(e_.graph.nodes[t.node].name);
  c.interrupt_phase = phase;
  c.barrier_state = p_.barrier_state;
  json metadata = json{{"step", p_.step}, {"run_id", p_.ctx.run_id}, {"tasks", e_.tasks_json(next)}};
  for (auto& [k, v] : metadata_extra.items()) metadata[k] = v;
  add_typed_messages(metadata, p_.state);  // typed provider messages survive the checkpoint
  c.metadata = std::move(metadata);
  c.step = p_.step;
  c.timestamp = now_ms();
  std::string id = c.id;
  s_->checkpoints->save_owned(std::move(c));
  last_checkpoint_ = std::move(id);
}

asio::awaitable<TaskOutcome> Runner::run_task(const Task& task) {
  const NodeSpec& spec = e_.graph.nodes[task.node];
  GraphNode& node = *e_.nodes[task.node];
  TaskOutcome out;

  // A Send task sees its own input as channel values.
  std::optional<GraphState> own;
  if (task.send_input) {
    own = p_.state;
    if (task.send_input->is_object()) {
      for (const auto& [k, v] : task.send_input->items()) own->set(k, v);
    } else {
      own->set("input", *task.send_input);
    }
  }
  const GraphState& state = own ? *own : p_.state;

  const RetryPolicy* policy_ptr = &s_->default_retry;
  if (!s_->node_retry.empty())
    if (auto it = s_->node_retry.find(spec.name); it != s_->node_retry.end()) policy_ptr = &it->second;
  const RetryPolicy& policy = *policy_ptr;
  const std::int32_t max_attempts = std::max<std::int32_t>(policy.max_retries, 0) + 1;

  std::optional<NodeCacheKey> cache_key;
  const CacheKeyPolicy* cache_policy = nullptr;
  auto cached = s_->cached_nodes.empty() ? s_->cached_nodes.end() : s_->cached_nodes.find(spec.name);
  if (auto it = cached; it != s_->cached_nodes.end() && !p_.on_event) {
    // Streaming runs bypass the cache: a hit could not replay token events.
    cache_policy = &it->second;
    NodeCacheKey key;
    key.node = spec.name;
    key.execution = cache_policy->scope == CacheScope::Execution ? p_.ctx.run_id : std::string();
    key.state = cache_policy->key ? cache_policy->key(spec.name, state) : state.values_json().dump();
    if (auto hit = e_.cache.lookup(key)) {
      out.result = std::move(*hit);
      out.attempts = 0;
      co_return out;
    }
    cache_key = std::move(key);
  }

  NodeInput input{&state, &p_.ctx, p_.on_event ? &sink_ : nullptr};

  for (std::int32_t attempt = 1;; ++attempt) {
    out.attempts = attempt;
    emit(GraphEvent::Type::NODE_START, spec.name, [&] { return json{{"step", p_.step}, {"task", task.id}, {"attempt", attempt}}; });
    std::exception_ptr failure;
    try {
      NodeResult r = co_await node.run(input);
      if (cache_key && (!cache_policy->admit || cache_policy->admit(r))) e_.cache.store(*cache_key, r);
      emit(GraphEvent::Type::NODE_END, spec.name, [&] { return json{{"step", p_.step}, {"task", task.id}}; });
      out.result = std::move(r);
      co_return out;
    } catch (const NodeInterrupt& interrupt) {
      out.interrupt = interrupt;
      co_return out;
    } catch (const CancelledException&) {
      out.error = std::current_exception();
      co_return out;
    } catch (...) {
      failure = std::current_exception();
    }
    if (attempt >= max_attempts) {
      out.error = failure;
      co_return out;
    }
    // Exponential backoff before the next attempt; cancellation cuts it short.
    double delay = policy.initial_delay_ms * std::pow(static_cast<double>(policy.backoff_multiplier), attempt - 1);
    delay = std::min(delay, static_cast<double>(policy.max_delay_ms));
    if (policy.jitter_pct > 0) {
      thread_local std::mt19937 rng{std::random_device{}()};
      std::uniform_real_distribution<double> jitter(-policy.jitter_pct / 100.0, policy.jitter_pct / 100.0);
      delay *= 1.0 + jitter(rng);
    }
    if (delay > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(static_cast<std::int64_t>(delay * 1000));
      while (std::chrono::steady_clock::now() < until) {
        if (p_.cancel && p_.cancel->is_cancelled()) break;
        timer.expires_at(std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
        co_await timer.async_wait(asio::use_awaitable);
      }
    }
    if (p_.cancel && p_.cancel->is_cancelled()) {
      out.error = failure;
      co_return out;
    }
  }
}

asio::awaitable<std::vector<TaskOutcome>> Runner::run_step(const std::vector<Task>& tasks,
                                                            const std::map<std::string, PendingWrite>& done) {
  std::vector<TaskOutcome> outcomes(tasks.size());
  std::vector<std::size_t> to_run;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    auto it = done.find(tasks[i].id);
    if (it == done.end()) {
      to_run.push_back(i);
      continue;
    }
    // Finished before the interrupt that paused this step: reuse its writes.
    NodeResult r;
    r.writes = writes_from_json(it->second.writes);
    if (it->second.command.is_object()) {
      Command c;
      c.goto_node = it->second.command.value("goto_node", std::string());
      c.updates = writes_from_json(it->second.command.value("updates", json::array()));
      r.command = std::move(c);
    }
    if (it->second.sends.is_array())
      for (const auto& s : it->second.sends)
        r.sends.push_back(Send{s.value("target_node", std::string()), s.value("input", json()), {}});
    outcomes[i].result = std::move(r);
  }
  const bool parallel = to_run.size() > 1 && s_->worker_count > 1 && s_->pool && !s_->pool->stopped();
  if (!parallel) {
    // A lone task, or one worker: inline, in order, on this executor.
    for (std::size_t i : to_run) outcomes[i] = co_await run_task(tasks[i]);
    co_return outcomes;
  }
  // Up to worker_count tasks at once: pullers that take the next task until
  // none is left, one on this thread (free while it waits, and already
  // running) and the others on the pool.
  const std::size_t pullers = std::min(s_->worker_count, to_run.size());
  Pulling pulling{tasks, to_run, outcomes};
  std::vector<std::function<asio::awaitable<bool>()>> makers;
  for (std::size_t k = 0; k < pullers; ++k) makers.push_back([this, &pulling]() { return pull(pulling); });
  auto joined = co_await join_all<bool>(std::move(makers), s_->pool->executor(), 1);
  for (auto& j : joined)
    if (j.error) std::rethrow_exception(j.error);
  co_return outcomes;
}

asio::awaitable<bool> Runner::pull(Pulling& pulling) {
  for (;;) {
    const std::size_t k = pulling.next.fetch_add(1);
    if (k >= pulling.to_run.size()) co_return true;
    const std::size_t i = pulling.to_run[k];
    std::exception_ptr error;
    try {
      pulling.outcomes[i] = co_await run_task(pulling.tasks[i]);
    } catch (...) {
      error = std::current_exception();
    }
    if (error) pulling.outcomes[i].error = error;
  }
}

asio::awaitable<RunResult> Runner::execute() {
  if (save_before_) save(CheckpointPhase::Before, p_.tasks, json{{"source", "input"}});
  std::int32_t steps = 0;
  bool exhausted = false;
  std::map<std::string, PendingWrite> done;
  if (!p_.pending_writes_of.empty() && s_->checkpoints)
    for (auto& w : s_->checkpoints->get_writes(p_.thread_id, p_.pending_writes_of)) done.emplace(w.task_id, w);

  const auto& between_steps = between_steps_hook();
  auto last_hook = std::chrono::steady_clock::now();
  while (!p_.tasks.empty()) {
    check_cancelled("before the next step");
    if (between_steps) {
      auto now = std::chrono::steady_clock::now();
      if (now - last_hook >= std::chrono::milliseconds(50)) {
        last_hook = now;
        between_steps();
      }
    }
    if (steps >= p_.max_steps) {
      exhausted = true;
      break;
    }
    ++steps;
    ++p_.step;
    std::vector<Task> tasks = std::move(p_.tasks);
    p_.tasks.clear();
    p_.ctx.step = static_cast<std::int32_t>(p_.step);
    // Task ids name a task across an interrupt and its resume; only
    // checkpoints and events need them.
    if (s_->checkpoints || p_.on_event)
      for (std::size_t i = 0; i < tasks.size(); ++i)
        if (tasks[i].id.empty())
          tasks[i].id = std::to_string(p_.step) + ":" + std::to_string(i) + ":" + e_.graph.nodes[tasks[i].node].name;

    std::vector<TaskOutcome> outcomes = co_await run_step(tasks, done);
    done.clear();

    // The first failure, in task order, fails the run.
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      if (!outcomes[i].error) continue;
      const std::string& name = e_.graph.nodes[tasks[i].node].name;
      std::string what = "node '" + name + "' failed";
      try {
        std::rethrow_exception(outcomes[i].error);
      } catch (const CancelledException&) {
        throw;
      } catch (const std::exception& ex) {
        what += ": ";
        what += ex.what();
      } catch (...) {
      }
      emit(GraphEvent::Type::ERROR, name, [&] { return json{{"error", what}, {"attempts", outcomes[i].attempts}}; });
      throw NodeExecutionError(name, outcomes[i].attempts, outcomes[i].error, what);
    }

    for (std::size_t i = 0; i < tasks.size(); ++i)
      if (outcomes[i].result) trace_.push_back(e_.graph.nodes[tasks[i].node].name);

    // An interrupt pauses the whole step: finished tasks keep their writes as
    // pending writes, and resume re-runs only the interrupted ones.
    std::optional<std::size_t> interrupted;
    for (std::size_t i = 0; i < tasks.size(); ++i)
      if (outcomes[i].interrupt) {
        interrupted = i;
        break;
      }
    if (interrupted) {
      const NodeInterrupt& ni = *outcomes[*interrupted].interrupt;
      const std::string& name = e_.graph.nodes[tasks[*interrupted].node].name;
      emit(GraphEvent::Type::INTERRUPT, name, [&] { return json{{"reason", ni.reason}, {"value", ni.value}}; });
      --p_.step;  // the step did not commit
      save(CheckpointPhase::NodeInterrupt, tasks,
           json{{"interrupt", json{{"node", name}, {"reason", ni.reason}, {"value", ni.value}, {"origin", ni.origin}}}});
      if (s_->checkpoints && !last_checkpoint_.empty()) {
        for (std::size_t i = 0; i < tasks.size(); ++i) {
          if (!outcomes[i].result) continue;
          PendingWrite w;
          w.task_id = tasks[i].id;
          w.task_path = std::to_string(i);
          w.node_name = e_.graph.nodes[tasks[i].node].name;
          w.writes = writes_to_json(outcomes[i].result->writes);
          if (outcomes[i].result->command)
            w.command = json{{"goto_node", outcomes[i].result->command->goto_node},
                             {"updates", writes_to_json(outcomes[i].result->command->updates)}};
          w.sends = json::array();
          for (const auto& s : outcomes[i].result->sends)
            w.sends.push_back(json{{"target_node", s.target_node}, {"input", s.input}});
          w.step = p_.step + 1;
          w.timestamp = now_ms();
          s_->checkpoints->put_writes(p_.thread_id, last_checkpoint_, w);
        }
      }
      RunResult r = finish(false, false);
      r.interrupted = true;
      r.interrupt_node = name;
      r.interrupt_value = ni.value;
      co_return r;
    }

    // Commit: writes and command updates in task order, through the reducers.
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      const NodeResult& r = *outcomes[i].result;
      const std::string& name = e_.graph.nodes[tasks[i].node].name;
      for (const auto& w : r.writes) {
        e_.apply_write(p_.state, w);
        emit(GraphEvent::Type::CHANNEL_WRITE, name, [&] { return json{{"channel", w.channel}, {"value", w.value}}; });
      }
      if (r.command)
        for (const auto& w : r.command->updates) {
          e_.apply_write(p_.state, w);
          emit(GraphEvent::Type::CHANNEL_WRITE, name, [&] { return json{{"channel", w.channel}, {"value", w.value}}; });
        }
    }

    // Next step's tasks, each node once; sends are tasks of their own.
    std::vector<Task> next;
    scheduled_.resize(e_.nodes.size(), 0);
    auto schedule = [&](std::size_t target) {
      if (target == kEnd || scheduled_[target]) return;
      scheduled_[target] = 1;
      next.push_back(Task{target, std::nullopt, {}});
    };
    std::vector<Task> sends;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      const NodeResult& r = *outcomes[i].result;
      const std::size_t n = tasks[i].node;
      if (r.command && !r.command->goto_node.empty()) {
        schedule(e_.index_of(r.command->goto_node, "Command.goto_node"));
      } else {
        for (std::size_t t : e_.static_targets[n]) schedule(t);
        for (std::size_t b : e_.barriers_of[n]) {
          const Barrier& barrier = e_.barriers[b];
          const std::string& target = e_.graph.nodes[barrier.target].name;
          auto& arrived = p_.barrier_state[target];
          arrived.insert(e_.graph.nodes[n].name);
          bool all = std::all_of(barrier.sources.begin(), barrier.sources.end(),
                                 [&](const std::string& s) { return arrived.count(s) > 0; });
          if (all) {
            p_.barrier_state.erase(target);
            schedule(barrier.target);
          }
        }
        for (const ConditionalEdgeSpec* c : e_.conditionals[n]) {
          std::string key = c->condition(p_.state);
          auto route = c->routes.find(key);
          std::string target;
          if (route != c->routes.end())
            target = route->second;
          else if (c->default_route)
            target = *c->default_route;
          else
            throw std::runtime_error("condition '" + c->condition_name + "' of node '" + c->source + "' returned '" +
                                     key + "', which is none of its routes");
          schedule(e_.index_of(target, "route"));
        }
      }
      for (const auto& s : r.sends) {
        std::size_t target = e_.index_of(s.target_node, "Send");
        if (target != kEnd) sends.push_back(Task{target, s.input, {}});
      }
    }
    for (const auto& t : next) scheduled_[t.node] = 0;
    for (auto& s : sends) next.push_back(std::move(s));
    p_.tasks = std::move(next);
    save(CheckpointPhase::After, p_.tasks);
  }
  co_return finish(exhausted, !exhausted);
}

RunResult Runner::finish(bool exhausted, bool completed) {
  RunResult r;
  if (completed) save(CheckpointPhase::Completed, {});
  r.output = p_.state.serialize();
  json bookkeeping = json::object();
  auto& b = static_cast<json::object_t::Container&>(bookkeeping.get_ref<json::object_t&>());
  b.reserve(4);
  b.emplace_back("max_steps_exhausted", exhausted);
  b.emplace_back("safe_point", false);
  b.emplace_back("step", p_.step);
  b.emplace_back("run_id", p_.ctx.run_id);
  static_cast<json::object_t::Container&>(r.output.get_ref<json::object_t&>())
      .emplace_back(kRunBookkeepingKey, std::move(bookkeeping));
  r.checkpoint_id = last_checkpoint_;
  r.execution_trace = std::move(trace_);
  // --- what the run's provider calls left
  if (p_.ctx.usage) r.usage = p_.ctx.usage->snapshot();
  if (p_.ctx.provider_outcomes) r.provider_outcomes = p_.ctx.provider_outcomes->snapshot();
  if (auto typed = p_.state.captured_provider_messages("messages")) r.native_messages = std::move(*typed);
  return r;
}

// Runs work on a context of its own on this thread. The context is shared, so
// a pool thread that still holds a piece of a finished parallel step can drop
// it after the run has returned.
RunResult drive(const std::shared_ptr<asio::io_context>& io, asio::awaitable<RunResult> work) {
  std::optional<RunResult> result;
  std::exception_ptr error;
  asio::co_spawn(*io, std::move(work), [&](std::exception_ptr e, RunResult r) {
    error = e;
    if (!e) result.emplace(std::move(r));
  });
  io->run();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

std::string new_run_id() {
  static std::atomic<std::uint64_t> counter{0};
  return Checkpoint::generate_id().substr(0, 16) + "-" + std::to_string(counter.fetch_add(1) + 1);
}

}  // namespace

// ---------------------------------------------------------------------------
// Impl helpers

void GraphEngine::Impl::apply_write(GraphState& state, const ChannelWrite& w) const {
  auto spec = channels.find(w.channel);
  if (w.mode == ChannelWrite::Mode::OVERWRITE || spec == channels.end() || spec->second->reducer_name == "overwrite") {
    if (w.typed_messages)
      state.set(w.channel, w.value, w.typed_messages);
    else
      state.set(w.channel, w.value);
    return;
  }
  if (spec->second->reducer_name == "append") {
    // Typed messages travel along while the channel's value is exactly what
    // they describe: an empty channel taking a typed list, or a captured list
    // extended by the write's.
    // (A portable write to a typed channel is made typed when it can be, so
    // one plain message does not cost the provider its native history.)
    GraphState::TypedMessages incoming = w.typed_messages;
    if (!incoming && w.value.is_array() && state.captured_typed(w.channel)) incoming = typed_from_portable(w.value);
    if (incoming && w.value.is_array()) {
      const json* current = state.peek(w.channel);
      const bool empty = !current || current->is_null() || (current->is_array() && current->empty());
      auto captured = empty ? std::nullopt : state.captured_provider_messages(w.channel);
      if (empty || (captured && current->is_array() && captured->size() == current->size())) {
        json merged = empty ? json::array() : *current;
        for (const auto& item : w.value) merged.push_back(item);
        auto typed = std::make_shared<std::vector<ovra::Message>>(captured ? std::move(*captured)
                                                                          : std::vector<ovra::Message>{});
        typed->insert(typed->end(), incoming->begin(), incoming->end());
        state.set(w.channel, std::move(merged), std::move(typed));
        return;
      }
    }
    // In place: an accumulating channel is not copied on every write.
    state.update(w.channel, [&](json& value) {
      if (value.is_null()) value = json::array();
      if (!value.is_array()) value = json::array({value});
      if (w.value.is_array()) {
        for (const auto& item : w.value) value.push_back(item);
      } else {
        value.push_back(w.value);
      }
    });
    return;
  }
  const json* current = state.peek(w.channel);
  json merged = spec->second->reducer(current ? *current : json(), w.value);
  state.set(w.channel, std::move(merged));
}

GraphState GraphEngine::Impl::fresh_state() const {
  GraphState s;
  for (const auto& c : graph.channels) s.declare(c.name, c.initial);
  return s;
}

json GraphEngine::Impl::tasks_json(const std::vector<Task>& tasks) const {
  json out = json::array();
  for (const auto& t : tasks) {
    json j{{"node", graph.nodes[t.node].name}, {"id", t.id}};
    if (t.send_input) j["input"] = *t.send_input;
    out.push_back(std::move(j));
  }
  return out;
}

std::vector<Task> GraphEngine::Impl::tasks_from(const Checkpoint& c) const {
  std::vector<Task> tasks;
  auto listed = c.metadata.is_object() ? c.metadata.find("tasks") : c.metadata.end();
  if (c.metadata.is_object() && listed != c.metadata.end() && listed->is_array()) {
    for (const auto& t : *listed) {
      std::size_t n = index_of(t.value("node", std::string()), "checkpoint");
      if (n == kEnd) continue;
      Task task{n, std::nullopt, t.value("id", std::string())};
      if (auto in = t.find("input"); in != t.end()) task.send_input = *in;
      tasks.push_back(std::move(task));
    }
    return tasks;
  }
  for (const auto& name : c.next_nodes) {
    std::size_t n = index_of(name, "checkpoint");
    if (n != kEnd) tasks.push_back(Task{n, std::nullopt, {}});
  }
  return tasks;
}

// ---------------------------------------------------------------------------
// Construction

GraphEngine::GraphEngine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GraphEngine::~GraphEngine() = default;

namespace {

class SubgraphNode : public GraphNode {
 public:
  SubgraphNode(std::string name, std::unique_ptr<GraphEngine> child)
      : name_(std::move(name)), child_(std::move(child)) {}

  asio::awaitable<NodeResult> run(NodeInput input) override {
    RunConfig config;
    config.input = json::object();
    const CompiledGraph* declared = nullptr;
    (void)declared;
    for (const auto& name : input.state->channel_names()) config.input[name] = input.state->get(name);
    if (input.ctx && input.ctx->cancel_token) config.cancel_token = input.ctx->cancel_token;
    RunResult r = child_->run(config);
    NodeResult out;
    if (r.interrupted)
      throw NodeInterrupt("subgraph '" + name_ + "' interrupted at '" + r.interrupt_node + "'", r.interrupt_value);
    const json& channels = r.output.at("channels");
    for (const auto& [name, value] : channels.items())
      if (input.state->has_channel(name))
        out.writes.push_back(ChannelWrite{name, value, ChannelWrite::Mode::OVERWRITE});
    co_return out;
  }
  std::string get_name() override { return name_; }

 private:
  std::string name_;
  std::unique_ptr<GraphEngine> child_;
};

std::unique_ptr<GraphEngine::Impl> assemble(CompiledGraph graph, const NodeContext& ctx,
                                            std::shared_ptr<CheckpointStore> store);

}  // namespace

struct EngineAssembler {
  static std::unique_ptr<GraphEngine> make(std::unique_ptr<GraphEngine::Impl> impl) {
    return std::unique_ptr<GraphEngine>(new GraphEngine(std::move(impl)));
  }
};

namespace {

std::unique_ptr<GraphEngine::Impl> assemble(CompiledGraph graph, const NodeContext& ctx,
                                            std::shared_ptr<CheckpointStore> store) {
  ValidationReport report = GraphValidator::validate(graph);
  if (report.has_errors())
    throw GraphDefinitionError("graph '" + graph.name + "' does not validate:\n" + report.summary());

  auto impl = std::make_unique<GraphEngine::Impl>();
  impl->ctx = ctx;
  impl->graph = std::move(graph);
  auto& g = impl->graph;
  for (std::size_t i = 0; i < g.nodes.size(); ++i) impl->node_index.emplace(g.nodes[i].name, i);
  for (const auto& c : g.channels) impl->channels.emplace(c.name, &c);

  // Nodes are made here, on the calling thread: factories may need it.
  for (const auto& spec : g.nodes) {
    std::unique_ptr<GraphNode> node;
    if (spec.type == kSubgraphType) {
      auto def = spec.config.find("definition");
      if (def == spec.config.end())
        throw GraphDefinitionError("subgraph node '" + spec.name + "' needs config.definition");
      CompiledGraph child = GraphCompiler::compile(*def, ctx, g.palette);
      node = std::make_unique<SubgraphNode>(spec.name, EngineAssembler::make(assemble(std::move(child), ctx, nullptr)));
    } else {
      node = g.palette.node_types.at(spec.type)(spec.name, spec.config, ctx);
    }
    if (!node) throw GraphDefinitionError("the factory of node '" + spec.name + "' made no node");
    impl->nodes.push_back(std::move(node));
  }

  const std::size_t n = g.nodes.size();
  impl->static_targets.resize(n);
  impl->conditionals.resize(n);
  impl->barriers_of.resize(n);
  auto target_index = [&](const std::string& t) { return t == kEndNode ? kEnd : impl->node_index.at(t); };
  for (const auto& e : g.edges) {
    if (e.is_barrier()) {
      Barrier b{e.sources, target_index(e.target)};
      impl->barriers.push_back(b);
      for (const auto& s : e.sources) impl->barriers_of[impl->node_index.at(s)].push_back(impl->barriers.size() - 1);
      continue;
    }
    std::size_t t = target_index(e.target);
    if (e.sources[0] == kStartNode)
      impl->start_targets.push_back(t);
    else
      impl->static_targets[impl->node_index.at(e.sources[0])].push_back(t);
  }
  for (const auto& c : g.conditional_edges) {
    if (c.source == kStartNode)
      impl->start_conditionals.push_back(&c);
    else
      impl->conditionals[impl->node_index.at(c.source)].push_back(&c);
  }
  auto settings = std::make_shared<Settings>();
  settings->checkpoints = std::move(store);
  impl->settings = std::move(settings);
  return impl;
}

}  // namespace

std::unique_ptr<GraphEngine> GraphEngine::compile(const json& definition, const NodeContext& ctx,
                                                  std::shared_ptr<CheckpointStore> store) {
  return EngineAssembler::make(assemble(GraphCompiler::compile(definition, ctx), ctx, std::move(store)));
}

std::unique_ptr<GraphEngine> GraphEngine::build(const json& definition, EngineConfig config,
                                                EngineResources resources) {
  Palette palette = resources.registry ? resources.registry->snapshot() : Palette::global();
  auto engine = EngineAssembler::make(assemble(GraphCompiler::compile(definition, config.node_context, std::move(palette)),
                                               config.node_context, std::move(config.checkpoint_store)));
  if (config.worker_count > 1) engine->set_worker_count(config.worker_count);
  return engine;
}

// ---------------------------------------------------------------------------
// Runs

namespace {

struct RunStart {
  RunPlan plan;
  std::shared_ptr<const Settings> settings;
};

void fill_context(RunPlan& p, const Settings& s, const RunConfig& config, const RunMetadata* metadata) {
  p.cancel = config.cancel_token ? config.cancel_token : std::make_shared<CancelToken>();
  p.ctx.cancel_token = p.cancel;
  p.ctx.usage = config.usage ? config.usage : std::make_shared<UsageAccumulator>();
  p.ctx.provider_outcomes = config.provider_outcomes ? config.provider_outcomes : std::make_shared<ProviderOutcomes>();
  p.ctx.tool_gate = s.tool_gate;
  p.ctx.tool_controller = s.tool_controller;
  p.ctx.provider_loop_history = config.provider_loop_history;
  p.ctx.native_history_archive = config.native_history_archive;
  p.ctx.model_token_budget = config.model_token_budget;
  p.ctx.on_provider_event = config.on_provider_event;
  p.ctx.thread_id = config.thread_id;
  p.ctx.stream_mode = config.stream_mode;
  p.ctx.store = s.store;
  p.ctx.run_id = new_run_id();
  if (metadata) {
    if (!metadata->run_id.empty()) p.ctx.run_id = metadata->run_id;
    p.ctx.trace_id = metadata->trace_id;
    p.ctx.budget_cancel_token = metadata->budget_cancel_token;
    p.ctx.deadline = metadata->deadline;
    if (metadata->budget_cancel_token) metadata->budget_cancel_token->link(p.cancel);
  }
  p.max_steps = config.max_steps;
  p.mode = config.stream_mode;
  p.thread_id = config.thread_id;
}

}  // namespace

struct RunEntry {
  static RunResult start(GraphEngine::Impl& e, const RunConfig& config, const RunMetadata* metadata,
                         const EventFn& on_event) {
    auto s = e.snapshot();
    RunPlan p;
    fill_context(p, *s, config, metadata);
    p.on_event = on_event;
    p.state = e.fresh_state();
    if (config.resume_if_exists && s->checkpoints && !config.thread_id.empty()) {
      if (auto latest = s->checkpoints->load_latest(config.thread_id)) {
        p.state.restore(latest->channel_values, latest->channel_versions);
        restore_typed_messages(p.state, latest->metadata);
        for (const auto& c : e.graph.channels)
          if (!p.state.has_channel(c.name)) p.state.declare(c.name, c.initial);
        p.barrier_state = latest->barrier_state;
        p.step = latest->step;
        p.parent_id = latest->id;
      }
    }
    if (config.input.is_object()) {
      for (const auto& [channel, value] : config.input.items())
        e.apply_write(p.state, ChannelWrite{channel, value, ChannelWrite::Mode::REDUCE});
    } else if (!config.input.is_null()) {
      throw std::invalid_argument("RunConfig.input must be a dict of channel values");
    }
    // The first tasks: what leaves __start__.
    std::vector<char> seen(e.nodes.size(), 0);
    for (std::size_t t : e.start_targets)
      if (t != kEnd && !seen[t]) {
        seen[t] = 1;
        p.tasks.push_back(Task{t, std::nullopt, {}});
      }
    for (const ConditionalEdgeSpec* c : e.start_conditionals) {
      std::string key = c->condition(p.state);
      auto route = c->routes.find(key);
      std::string target = route != c->routes.end() ? route->second : c->default_route.value_or(kEndNode);
      std::size_t t = e.index_of(target, "route");
      if (t != kEnd && !seen[t]) {
        seen[t] = 1;
        p.tasks.push_back(Task{t, std::nullopt, {}});
      }
    }
    return execute(e, std::move(p), std::move(s), true);
  }

  static RunResult continue_from(GraphEngine::Impl& e, const Checkpoint& from, const std::string& thread_id,
                                 json value, const EventFn& on_event, const RunConfig* config,
                                 const RunMetadata* metadata) {
    auto s = e.snapshot();
    RunPlan p;
    RunConfig defaults;
    defaults.thread_id = thread_id;
    fill_context(p, *s, config ? *config : defaults, metadata);
    p.thread_id = thread_id;
    p.ctx.thread_id = thread_id;
    p.on_event = on_event;
    p.state = e.fresh_state();
    p.state.restore(from.channel_values, from.channel_versions);
    restore_typed_messages(p.state, from.metadata);
    for (const auto& c : e.graph.channels)
      if (!p.state.has_channel(c.name)) p.state.declare(c.name, c.initial);
    p.barrier_state = from.barrier_state;
    p.step = from.step;
    p.parent_id = from.id;
    p.tasks = e.tasks_from(from);
    if (from.metadata.is_object())
      p.pending_writes_of = from.metadata.value("pending_writes_of", std::string());
    if (from.interrupt_phase == CheckpointPhase::NodeInterrupt) p.pending_writes_of = from.id;
    p.resume_value = value;
    p.ctx.resume_value = value;
    p.ctx.resumed_step = static_cast<std::int32_t>(from.step + 1);
    // The answer also reaches a conversation as the user's turn.
    // (An answer to the tool gate is an approval, not a turn: it would come
    // between the tool calls and their results, which providers refuse.)
    if (!value.is_null() && e.channels.count("messages") && !answers_tool_gate(from)) {
      ChatMessage turn;
      turn.role = "user";
      turn.content = value.is_string() ? value.get<std::string>() : value.dump();
      e.apply_write(p.state, ChannelWrite{"messages", json::array({chat_message_to_json(turn)}),
                                          ChannelWrite::Mode::REDUCE});
    }
    return execute(e, std::move(p), std::move(s), false);
  }

  static RunResult execute(GraphEngine::Impl& e, RunPlan p, std::shared_ptr<const Settings> s, bool save_before) {
    LiveRun live(p.cancel);
    ++e.active_runs;
    struct Leave {
      GraphEngine::Impl& e;
      ~Leave() { --e.active_runs; }
    } leave{e};
    auto runner = std::make_shared<Runner>(e, std::move(s), std::move(p), save_before);
    runner->home_ = std::make_shared<asio::io_context>(1);
    auto home = runner->home_;
    return drive(home, [](std::shared_ptr<Runner> r) -> asio::awaitable<RunResult> {
      co_return co_await r->execute();
    }(runner));
  }
};

void set_between_steps_hook(std::function<void()> hook) { between_steps_hook() = std::move(hook); }

void cancel_all_runs_for_exit() {
  auto& l = live_runs();
  std::lock_guard<std::mutex> lock(l.mutex);
  l.closed = true;
  for (const auto& token : l.tokens) token->cancel();
}

RunResult GraphEngine::run(const RunConfig& config) { return RunEntry::start(*impl_, config, nullptr, {}); }

RunResult GraphEngine::run(const RunConfig& config, const RunMetadata& metadata) {
  return RunEntry::start(*impl_, config, &metadata, {});
}

RunResult GraphEngine::run_stream(const RunConfig& config, const EventFn& on_event) {
  return RunEntry::start(*impl_, config, nullptr, on_event);
}

namespace {

std::shared_ptr<CheckpointStore> required_store(const GraphEngine::Impl& e, const char* operation) {
  auto store = e.snapshot()->checkpoints;
  if (!store)
    throw std::runtime_error(std::string(operation) +
                             " needs a checkpoint store: call set_checkpoint_store() (for example with an "
                             "InMemoryCheckpointStore) first");
  return store;
}

}  // namespace

RunResult GraphEngine::resume(const std::string& thread_id, json value, const EventFn& on_event) {
  auto store = required_store(*impl_, "resume");
  auto latest = store->load_latest(thread_id);
  if (!latest) throw std::runtime_error("resume: thread '" + thread_id + "' has no checkpoint");
  return RunEntry::continue_from(*impl_, *latest, thread_id, std::move(value), on_event, nullptr, nullptr);
}

RunResult GraphEngine::resume_from(RunConfig config, std::string checkpoint_id, json value, EventFn on_event,
                                   RunMetadata metadata, RunResources) {
  auto store = required_store(*impl_, "resume_from");
  auto from = store->load_by_id(checkpoint_id);
  if (!from) throw std::runtime_error("resume_from: no checkpoint with id '" + checkpoint_id + "'");
  std::string thread_id = config.thread_id.empty() ? from->thread_id : config.thread_id;
  return RunEntry::continue_from(*impl_, *from, thread_id, std::move(value), on_event, &config, &metadata);
}

namespace {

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
          asio::post(ex, [pending, error, result = std::move(result)]() mutable {
            pending->handler(error, std::move(result));
          });
        });
      };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, RunResult)>(
      std::move(initiation), asio::use_awaitable);
}

}  // namespace

asio::awaitable<RunResult> GraphEngine::run_async(RunConfig config) {
  auto job = [this, config = std::move(config)] { return run(config); };
  co_return co_await offload(std::move(job));
}

asio::awaitable<RunResult> GraphEngine::run_stream_async(RunConfig config, EventFn on_event) {
  auto job = [this, config = std::move(config), on_event = std::move(on_event)] { return run_stream(config, on_event); };
  co_return co_await offload(std::move(job));
}

asio::awaitable<RunResult> GraphEngine::resume_async(std::string thread_id, json value, EventFn on_event) {
  auto job = [this, thread_id = std::move(thread_id), value = std::move(value),
              on_event = std::move(on_event)]() mutable { return resume(thread_id, std::move(value), on_event); };
  co_return co_await offload(std::move(job));
}

// ---------------------------------------------------------------------------
// State

namespace {

json state_view(const Checkpoint& c) {
  json channels = json::object();
  if (c.channel_values.is_object())
    for (const auto& [name, value] : c.channel_values.items()) {
      json version = c.channel_versions.is_object() && c.channel_versions.contains(name) ? c.channel_versions[name]
                                                                                          : json(0);
      channels[name] = json{{"value", value}, {"version", version}};
    }
  return json{{"channels", std::move(channels)},
              {"checkpoint_id", c.id},
              {"step", c.step},
              {"next_nodes", c.next_nodes},
              {"interrupted", c.interrupt_phase == CheckpointPhase::NodeInterrupt}};
}

}  // namespace

std::optional<json> GraphEngine::get_state(const std::string& thread_id) const {
  auto store = impl_->snapshot()->checkpoints;
  if (!store) return std::nullopt;
  auto latest = store->load_latest(thread_id);
  if (!latest) return std::nullopt;
  return state_view(*latest);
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
  auto latest = store->load_latest(thread_id);
  GraphState state = impl_->fresh_state();
  Checkpoint next;
  std::vector<Task> tasks;
  if (latest) {
    state.restore(latest->channel_values, latest->channel_versions);
    restore_typed_messages(state, latest->metadata);
    for (const auto& c : impl_->graph.channels)
      if (!state.has_channel(c.name)) state.declare(c.name, c.initial);
    next.barrier_state = latest->barrier_state;
    next.step = latest->step;
    next.parent_id = latest->id;
    tasks = impl_->tasks_from(*latest);
  }
  for (const auto& w : writes) impl_->apply_write(state, w);
  if (!as_node.empty()) {
    // As if that node had just run: the run continues after it.
    std::size_t n = impl_->index_of(as_node, "update_state as_node");
    tasks.clear();
    if (n != kEnd) {
      for (std::size_t t : impl_->static_targets[n])
        if (t != kEnd) tasks.push_back(Task{t, std::nullopt, {}});
      for (const ConditionalEdgeSpec* c : impl_->conditionals[n]) {
        std::string key = c->condition(state);
        auto route = c->routes.find(key);
        std::string target = route != c->routes.end() ? route->second : c->default_route.value_or(kEndNode);
        std::size_t t = impl_->index_of(target, "route");
        if (t != kEnd) tasks.push_back(Task{t, std::nullopt, {}});
      }
    }
  }
  next.id = Checkpoint::generate_id();
  next.thread_id = thread_id;
  next.channel_values = state.values_json();
  next.channel_versions = state.versions_json();
  next.current_node = as_node;
  for (const auto& t : tasks) next.next_nodes.push_back(impl_->graph.nodes[t.node].name);
  next.interrupt_phase = CheckpointPhase::Updated;
  json metadata{{"source", "update"}, {"step", next.step}, {"tasks", impl_->tasks_json(tasks)}};
  // An update between an interrupt and its resume keeps the paused step's
  // finished writes reachable.
  if (latest && as_node.empty()) {
    if (latest->interrupt_phase == CheckpointPhase::NodeInterrupt)
      metadata["pending_writes_of"] = latest->id;
    else if (latest->metadata.is_object() && latest->metadata.contains("pending_writes_of"))
      metadata["pending_writes_of"] = latest->metadata["pending_writes_of"];
  }
  add_typed_messages(metadata, state);
  next.metadata = std::move(metadata);
  next.timestamp = now_ms();
  store->save(next);
}

std::string GraphEngine::fork(const std::string& source_thread_id, const std::string& new_thread_id,
                              const std::string& checkpoint_id) {
  auto store = required_store(*impl_, "fork");
  std::optional<Checkpoint> source =
      checkpoint_id.empty() ? store->load_latest(source_thread_id) : store->load_by_id(checkpoint_id);
  if (!source || source->thread_id != source_thread_id)
    throw std::runtime_error("fork: no checkpoint " + (checkpoint_id.empty() ? std::string("at all") : "'" + checkpoint_id + "'") +
                             " on thread '" + source_thread_id + "'");
  Checkpoint copy = *source;
  copy.id = Checkpoint::generate_id();
  copy.thread_id = new_thread_id;
  copy.parent_id = source->id;
  if (!copy.metadata.is_object()) copy.metadata = json::object();
  copy.metadata["source"] = "fork";
  copy.metadata["forked_from"] = source->id;
  if (source->interrupt_phase == CheckpointPhase::NodeInterrupt) {
    // The paused step's finished writes travel with the fork.
    for (const auto& w : store->get_writes(source_thread_id, source->id)) store->put_writes(new_thread_id, copy.id, w);
  }
  copy.timestamp = now_ms();
  store->save(copy);
  return copy.id;
}

// ---------------------------------------------------------------------------
// Settings

void GraphEngine::set_worker_count(std::size_t n) {
  n = std::max<std::size_t>(n, 1);
  if (impl_->active_runs.load() > 0)
    throw std::runtime_error("set_worker_count: the worker pool cannot be resized while a run is in progress");
  std::shared_ptr<WorkerPool> pool = n > 1 ? std::make_shared<WorkerPool>(n) : nullptr;
  impl_->change([&](Settings& s) {
    s.worker_count = n;
    s.pool = std::move(pool);
  });
}

void GraphEngine::set_worker_count_auto() {
  unsigned n = std::thread::hardware_concurrency();
  set_worker_count(n == 0 ? 4 : n);
}

std::size_t GraphEngine::worker_count() const { return impl_->snapshot()->worker_count; }

void GraphEngine::set_retry_policy(const RetryPolicy& policy) {
  impl_->change([&](Settings& s) { s.default_retry = policy; });
}

void GraphEngine::set_node_retry_policy(const std::string& node_name, const RetryPolicy& policy) {
  impl_->change([&](Settings& s) { s.node_retry[node_name] = policy; });
}

void GraphEngine::set_node_cache_enabled(const std::string& node_name, bool enabled, CacheKeyPolicy policy) {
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

void GraphEngine::set_hook_runtime(std::shared_ptr<HookRuntime> runtime) {
  impl_->change([&](Settings& s) { s.hooks = std::move(runtime); });
}
void GraphEngine::set_runtime_interposition(std::shared_ptr<RuntimeInterpositionController> controller) {
  impl_->change([&](Settings& s) { s.interposition = std::move(controller); });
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
