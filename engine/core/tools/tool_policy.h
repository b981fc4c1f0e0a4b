#pragma once
// Host-declared execution policies of tools, and the controller that enforces
// them before every graph tool call. A call that has to wait for its turn
// holds no thread: its coroutine is suspended and resumed on its own executor
// when a slot frees up.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

#include <asio/awaitable.hpp>

#include "engine/core/base/json.h"

namespace tarvello {

class CancelToken;

enum class ToolConcurrency : std::uint8_t {
  Reentrant = 0,       // calls overlap freely
  KeyedExclusive = 1,  // one call at a time per expanded resource key
  Exclusive = 2,       // one exclusive call at a time in the whole controller
  Capacity = 3,        // at most `capacity` calls at once per resource key
  SingleFlight = 4,    // identical calls in flight share one execution
  ExternalLimited = 5  // limited by a host limiter; without one, keyed-exclusive
};

struct ToolExecutionPolicy {
  ToolConcurrency concurrency = ToolConcurrency::KeyedExclusive;
  std::uint32_t capacity = 1;
  std::uint32_t max_pending = 128;  // calls that may wait for one resource key
  // "{tool}" is the tool's name; "{args.NAME}" the text of the top-level argument NAME.
  std::string resource_key_template = "tool:{tool}";

  // Throws std::invalid_argument for a policy that cannot be enforced as
  // written: an unknown concurrency, a capacity of 0, an empty template.
  void validate() const;
  bool valid() const noexcept;
};

// Thread-safe policies keyed by exact tool name.
class ToolExecutionPolicyRegistry {
 public:
  void upsert(std::string tool_name, ToolExecutionPolicy policy);
  void erase(std::string_view tool_name);
  void set_default(ToolExecutionPolicy policy);
  ToolExecutionPolicy resolve(std::string_view tool_name) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, ToolExecutionPolicy, std::less<>> policies_;
  ToolExecutionPolicy default_;
};

struct ToolExecutionControllerConfig {
  std::shared_ptr<ToolExecutionPolicyRegistry> policies;
  std::shared_ptr<void> external_limiter;  // none in this build
  std::shared_ptr<void> observer;          // none in this build
};

// A call refused because too many calls already wait for its resource.
class ToolBusyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A slot that a tool call holds while it runs, linked to the slots of the
// calls above it. A run started inside a tool call (a sub-agent run by a
// tool) carries them: its own calls must never wait for a slot that their
// ancestry holds, since that slot frees only once they have finished.
struct HeldToolSlot {
  const void* owner = nullptr;  // the controller state whose slot it is
  std::string key;              // its lane or flight
  std::string tool;
  std::shared_ptr<const HeldToolSlot> parent;
};
using HeldToolSlots = std::shared_ptr<const HeldToolSlot>;

// The slots held by the tool call running on this thread (empty outside
// one), which a run started here inherits. The engine sets them while it
// starts a tool; a tool whose code runs later, or on another thread, takes
// them when it is started and sets them again around its code.
HeldToolSlots current_held_tool_slots() noexcept;

class HeldToolSlotsScope {
 public:
  explicit HeldToolSlotsScope(HeldToolSlots slots);
  ~HeldToolSlotsScope();
  HeldToolSlotsScope(const HeldToolSlotsScope&) = delete;
  HeldToolSlotsScope& operator=(const HeldToolSlotsScope&) = delete;

 private:
  HeldToolSlots previous_;
};

// A call refused because a slot it needs is held by a call its own run
// descends from: waiting would wait for itself for ever.
class ToolSelfWaitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ToolExecutionController {
 public:
  using Call = std::function<asio::awaitable<std::string>()>;

  explicit ToolExecutionController(ToolExecutionControllerConfig config = {});
  ToolExecutionController(const ToolExecutionController&) = delete;
  ToolExecutionController& operator=(const ToolExecutionController&) = delete;

  // Never empty: a controller built without a registry makes its own.
  std::shared_ptr<ToolExecutionPolicyRegistry> policies() const { return policies_; }

  // Runs call under the policy of tool_name once the policy admits it, on
  // behalf of the run whose token cancel is (may be empty). Throws
  // ToolBusyError when max_pending calls already wait.
  //
  // Cancellation belongs to one run: a call waiting for its turn leaves the
  // queue and throws CancelledException as soon as its own token is
  // cancelled; a call that got its turn is checked before and after call.
  // Under SingleFlight the calls that join a running execution get its
  // outcome, never the leader's cancellation: when the leader's run was
  // cancelled and its execution failed (it was abandoned), the first joiner
  // runs a fresh execution for the others.
  asio::awaitable<std::string> execute(std::string tool_name, json args, Call call,
                                       std::shared_ptr<CancelToken> cancel = nullptr);

  // The same for a call made by a run that descends from tool calls holding
  // `held`. A call that would wait for one of those slots (one it needs when
  // its ancestry holds as many of its lane as the policy admits, or the
  // flight of an identical call) throws ToolSelfWaitError at once. The call
  // receives the slots it runs under: `held` and the one it got.
  using SlotCall = std::function<asio::awaitable<std::string>(HeldToolSlots)>;
  asio::awaitable<std::string> execute(std::string tool_name, json args, SlotCall call,
                                       std::shared_ptr<CancelToken> cancel, HeldToolSlots held);

  // The conservative controller of engines that have none installed: an
  // empty registry, so every tool is keyed-exclusive.
  static std::shared_ptr<ToolExecutionController> process_default();

  struct State;  // lanes and flights, shared with suspended callers

 private:
  std::shared_ptr<ToolExecutionPolicyRegistry> policies_;
  std::shared_ptr<State> state_;
};

// The resource key a policy's template gives for one call.
std::string expand_resource_key(const std::string& key_template, const std::string& tool_name, const json& args);

}  // namespace tarvello
