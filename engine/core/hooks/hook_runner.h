#pragma once
// The mandatory hook machinery: a registry that admits definitions against
// their targets' contracts, a journal of execution receipts, and the runner
// that executes the hooks of a phase.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "engine/core/hooks/hook_definition.h"
#include "engine/core/hooks/hook_events.h"
#include "engine/core/tools/tool.h"

namespace tarvello {

// What a target allows: the hooks that call it may require only these
// capabilities and may have at most this effect.
struct HookTargetContract {
  Tool* target = nullptr;  // not owned
  std::set<std::string> capabilities;
  ToolEffectClass effect = ToolEffectClass::Unknown;
};

using HookTargetResolver = std::function<std::optional<HookTargetContract>(std::string_view target_id)>;

class HookRegistry {
 public:
  // host_mapper_ids: the host mappers a HostMapper input mapper may name.
  HookRegistry(HookTargetResolver resolver, std::set<std::string> host_mapper_ids);

  // Refuses (std::invalid_argument) a definition id admitted before, a target
  // the resolver does not know, a capability the target does not grant, an
  // effect beyond the target's, and an unknown host mapper.
  void admit(HookDefinition definition);

  // The definitions of the phase whose predicate holds for the event, by
  // ascending priority, then by id.
  std::vector<HookDefinition> select(HookPhase phase, const RuntimeEvent& event) const;

  // What the resolver answers for a target.
  std::optional<HookTargetContract> contract(std::string_view target_id) const;

 private:
  HookTargetResolver resolver_;
  std::set<std::string> host_mapper_ids_;
  mutable std::mutex mutex_;
  std::vector<HookDefinition> definitions_;
};

class HookJournal {
 public:
  virtual ~HookJournal() = default;
  virtual void append(const HookExecutionReceipt& receipt) = 0;
  virtual std::vector<HookExecutionReceipt> entries() const = 0;
};

class InMemoryHookJournal : public HookJournal {
 public:
  void append(const HookExecutionReceipt& receipt) override;
  std::vector<HookExecutionReceipt> entries() const override;

 private:
  mutable std::mutex mutex_;
  std::vector<HookExecutionReceipt> entries_;
};

// Executes one attempt of one invocation. The runner owns the invocation and
// the event until the returned task completes.
using HookExecutor = std::function<asio::awaitable<HookExecutionAttempt>(const HookInvocation&, const RuntimeEvent&,
                                                                         std::uint32_t attempt, ToolExecutionContext)>;
// Receives the context artifacts of a successful attempt.
using HookArtifactSink =
    std::function<void(const HookInvocation&, const RuntimeEvent&, const std::vector<ContextArtifact>&)>;

class MandatoryHookRunner {
 public:
  // Attempts an idempotent hook gets before it counts as failed.
  static constexpr std::uint32_t kIdempotentAttempts = 3;

  MandatoryHookRunner(std::shared_ptr<HookJournal> journal, std::shared_ptr<const HookRegistry> registry,
                      HookExecutor executor, HookArtifactSink artifact_sink, std::string runner_id);

  // Runs every selected hook of the phase in order and journals a receipt per
  // attempt. A failure is retried while the hook is idempotent; a hook that
  // still fails stops the phase with HookBoundaryBlocked when it is
  // blocking-mandatory and fail-closed. An attempt that returns after the
  // timeout counts as failed: a running target is never interrupted. An
  // executor's HookTargetStopped ends the phase at once, as it is.
  asio::awaitable<void> run(HookPhase phase, RuntimeEvent event, std::chrono::milliseconds timeout,
                            ToolExecutionContext context = {}) const;

  const HookJournal& journal() const { return *journal_; }
  const HookRegistry& registry() const { return *registry_; }
  const std::string& runner_id() const { return runner_id_; }

 private:
  asio::awaitable<void> execute(const HookDefinition& definition, HookInvocation invocation, RuntimeEvent event,
                                std::chrono::milliseconds timeout, ToolExecutionContext context) const;

  std::shared_ptr<HookJournal> journal_;
  std::shared_ptr<const HookRegistry> registry_;
  HookExecutor executor_;
  HookArtifactSink artifact_sink_;
  std::string runner_id_;
};

}  // namespace tarvello
