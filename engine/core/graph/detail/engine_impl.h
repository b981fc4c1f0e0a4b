#pragma once
// The inside of a compiled graph, shared by the facade (engine.cpp), the
// runner, the router, checkpointing and assembly. Nothing outside
// engine/core/graph includes it.
#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/core/base/spin_lock.h"
#include "engine/core/graph/compiler.h"
#include "engine/core/graph/engine.h"
#include "engine/core/graph/errors.h"
#include "engine/core/graph/graph_node.h"
#include "engine/core/graph/graph_state.h"
#include "engine/core/graph/detail/clock.h"
#include "engine/core/graph/detail/task_outcome.h"
#include "engine/core/graph/detail/topology.h"
#include "sdk/core/fork.h"
#include "engine/core/tools/tool_gate.h"

namespace tarvello {
class WorkerPool;
}  // namespace tarvello

namespace tarvello::graph {

// Settings of an engine. Each run works on the snapshot taken when it starts,
// so a setter never changes a run in flight.
struct Settings {
  std::size_t worker_count = 1;
  std::shared_ptr<WorkerPool> pool;
  RetryPolicy default_retry;
  std::map<std::string, RetryPolicy> node_retry;
  std::map<std::string, CacheKeyPolicy> cached_nodes;
  std::shared_ptr<CheckpointStore> checkpoints;
  std::shared_ptr<Store> store;
  std::shared_ptr<HookRuntime> hooks;
  RunExtensionFactory extension_factory = nullptr;  // fixed when the engine is built
  std::shared_ptr<const RunExtensionSettings> extension;
  // Who installed the hooks and extension settings above and alone changes
  // them (a runtime profile); empty: the engine's own setters may.
  std::string governed_by;
  // --- tool settings
  std::shared_ptr<const ToolGate> tool_gate;
  std::shared_ptr<ToolExecutionController> tool_controller;  // empty: the process default
};

// The graph's routing tables (GraphTopology) are the part the router reads.
struct GraphEngine::Impl : GraphTopology {
  CompiledGraph graph;
  NodeContext ctx;
  std::vector<std::unique_ptr<GraphNode>> nodes;
  std::unordered_map<std::string, const ChannelSpec*> channels;
  // The declared channels in order, with their reducer sorted out once: a
  // state made by fresh_state() holds channel i at position i, which is
  // where a write looks first.
  enum class Reducer : std::uint8_t { Overwrite, Append, Other };
  struct ChannelRule {
    const ChannelSpec* spec = nullptr;
    Reducer reducer = Reducer::Overwrite;
  };
  std::vector<ChannelRule> channel_rules;
  std::unordered_map<std::string, std::size_t> channel_slots;  // name -> position in channel_rules
  static constexpr std::size_t kNoChannel = static_cast<std::size_t>(-1);
  // A few channels are found by comparing names, which costs less than hashing one.
  std::size_t channel_slot(const std::string& name) const {
    if (channel_rules.size() > 16) {
      auto it = channel_slots.find(name);
      return it == channel_slots.end() ? kNoChannel : it->second;
    }
    for (std::size_t i = 0; i < channel_rules.size(); ++i)
      if (channel_rules[i].spec->name == name) return i;
    return kNoChannel;
  }
  std::vector<std::optional<RetryPolicy>> declared_retry;  // per node, from the definition
  // Every declared channel at its initial value: runs start from copies of
  // it, which share its values (and its names) instead of copying them.
  GraphState initial_state;

  // Guards the `settings` of every engine for the moment a snapshot copies
  // them or a change puts its own in their place: every run takes a snapshot.
  // Held around every fork, so that a forked child finds it free and no
  // engine's settings half replaced. Changes are made one at a time
  // (change_mutex), on a copy, outside it.
  static inline constinit SpinLock settings_lock_;
  ovra::fork::Mutex change_mutex{"graph engine settings"};
  std::shared_ptr<const Settings> settings = std::make_shared<Settings>();
  // The runs that hold this: a run's rest may end on a pool thread after its
  // caller has its result, and a run given up at a stop winds up there after
  // its caller has control. The engine's teardown waits for them a while;
  // past that, the last of them frees this (RunShares::orphaned).
  struct RunShares {
    // Counted without the lock, which a run takes only when it is the last
    // one and the teardown waits (`waiting`, set before the teardown reads
    // `runs`: of the two, one sees the other's write).
    std::atomic<int> runs{0};
    std::atomic<bool> waiting{false};
    std::mutex mutex;  // guards orphaned, and the wait on `ended`
    std::condition_variable ended;
    bool orphaned = false;
  };
  std::shared_ptr<RunShares> run_shares = std::make_shared<RunShares>();
  NodeCache cache;

  std::shared_ptr<const Settings> snapshot() const {
    std::lock_guard<SpinLock> hold(settings_lock_);
    return settings;
  }
  template <class Fn>
  void change(Fn&& fn) {
    std::shared_ptr<const Settings> replaced;  // let go of last, outside both locks
    std::lock_guard<ovra::fork::Mutex> one_at_a_time(change_mutex);
    auto next = std::make_shared<Settings>(*snapshot());
    fn(*next);
    replaced = std::move(next);
    std::lock_guard<SpinLock> hold(settings_lock_);
    settings.swap(replaced);
  }

  // Makes state every declared channel at its initial value (assigned over
  // it: no state is made and moved for it).
  void fresh_state(GraphState& state) const { state = initial_state; }
  // One write through its channel's reducer (reducers.cpp).
  void apply_write(GraphState& state, const ChannelWrite& w) const;
  // The same, free to take the write's value rather than copy it.
  void apply_write(GraphState& state, ChannelWrite&& w) const;
  // A value committed elsewhere (a run's input) written as a REDUCE write:
  // shared, not copied, where the reducer's result is the value itself.
  void apply_input(GraphState& state, const std::string& channel, const ChannelValues::Value& value) const;
  // The retry policy of a node: set_node_retry_policy, else the definition's
  // retry_policy, else set_retry_policy.
  const RetryPolicy& retry_policy_of(const Settings& s, std::size_t node) const;
};

}  // namespace tarvello::graph
