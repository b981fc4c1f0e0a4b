/*
 * Holds the admitted hook definitions and runs those that match a phase and its event, one after
 * another. Admission checks a definition against its target's contract; selection returns matching
 * definitions in a fixed order; the runner then maps the input for each and executes it with
 * retries, journaling the attempts. A blocking, fail-closed hook that uses up its attempts throws,
 * which ends the phase before later hooks run. The registry and the in-memory journal each guard
 * their list with a mutex.
 */
#include "engine/core/hooks/hook_runner.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include "engine/core/canonical/canonical_json.h"
#include "engine/core/hooks/hook_errors.h"

namespace tarvello {
namespace {

json event_json(const RuntimeEvent& event) {
  // This feeds the event digest, so a change to any of the four members gives new invocation ids.
  return json{{"type", event.type}, {"owner_scope", event.owner_scope}, {"run_id", event.run_id}, {"data", event.data}};
}

// The same runner, definition, phase and event give the same id, so a
// replayed phase journals under the ids it had the first time.
std::string invocation_id(const std::string& runner_id, const HookDefinition& definition, HookPhase phase,
                          const std::string& event_digest) {
  // Digesting an array keeps the parts apart: "ab", "c" and "a", "bc" give different texts.
  // Changing the order, the tag or a phase name changes the ids of replayed phases.
  return canonical::digest_of(json::array(
      {"hook_invocation", runner_id, definition.id(), std::string(canonical::enum_name(phase)), event_digest}));
}

// The status must not be Succeeded, since success is set to false and the receipt refuses the
// mismatch. The invocation id doubles as execution id; one reported by the executor is not carried
// over.
HookExecutionReceipt failed_receipt(const HookInvocation& invocation, std::uint32_t attempt, HookExecutionStatus status,
                                    bool completed, const std::string& error) {
  HookExecutionReceiptData data;
  data.invocation_id = invocation.invocation_id;
  data.attempt = attempt;
  data.status = status;
  data.execution_id = invocation.invocation_id;
  data.completed = completed;
  data.success = false;
  data.message = error;
  data.error = error;
  return HookExecutionReceipt::create(std::move(data));
}

// Error text from outside may be anything; the receipt keeps it as text.
std::string as_text(std::string text) {
  // Receipts refuse text that is not UTF-8, and that refusal would lose the journal entry. In
  // broken text each byte from 0x80 up becomes "?", including those of characters that were
  // intact, which leaves plain ASCII.
  if (canonical::is_utf8(text)) return text;
  for (char& c : text)
    if (static_cast<unsigned char>(c) >= 0x80) c = '?';
  return text;
}

}  // namespace

HookRegistry::HookRegistry(HookTargetResolver resolver, std::set<std::string> host_mapper_ids)
    : resolver_(std::move(resolver)), host_mapper_ids_(std::move(host_mapper_ids)) {}

void HookRegistry::admit(HookDefinition definition) {
  const HookDefinitionData& d = definition.data();
  // Held from the duplicate check to the push, so two threads cannot both admit the same id. The
  // resolver runs under it too, so a slow one also holds up select().
  std::lock_guard lock(mutex_);
  for (const auto& admitted : definitions_)
    if (admitted.id() == d.definition_id)
      throw std::invalid_argument("Hook definition id is already admitted: " + d.definition_id);
  // Without a resolver every target counts as unregistered, and nothing can be admitted.
  std::optional<HookTargetContract> contract = resolver_ ? resolver_(d.target_id) : std::nullopt;
  if (!contract) throw std::invalid_argument("Hook target is not registered: " + d.target_id);
  for (const auto& capability : d.required_capabilities)
    if (!contract->capabilities.count(capability))
      throw std::invalid_argument("Hook target " + d.target_id + " does not grant capability " + capability +
                                  " that hook " + d.definition_id + " requires");
  // Depends on the declared order of ToolEffectClass: a ReadOnly hook may call an ExternalRead
  // target, but an ExternalWrite hook may not call a WorkspaceWrite one.
  if (d.effect > contract->effect)
    throw std::invalid_argument("Hook " + d.definition_id + " has effect " +
                                std::string(canonical::enum_name(d.effect)) + ", beyond the " +
                                std::string(canonical::enum_name(contract->effect)) + " of target " + d.target_id);
  if (d.input_mapper.kind == HookInputMapperKind::HostMapper && !host_mapper_ids_.count(d.input_mapper.host_mapper_id))
    throw std::invalid_argument("Hook host mapper is not registered: " + d.input_mapper.host_mapper_id);
  // The move must stay last, because d refers into definition.
  definitions_.push_back(std::move(definition));
}

// Returns copies, so no lock is held while the hooks run, and a definition admitted meanwhile
// counts from the next selection.
std::vector<HookDefinition> HookRegistry::select(HookPhase phase, const RuntimeEvent& event) const {
  std::vector<HookDefinition> out;
  {
    std::lock_guard lock(mutex_);
    for (const auto& definition : definitions_)
      if (definition.data().phase == phase && evaluate(definition.data().predicate, event)) out.push_back(definition);
  }
  // Lower priority numbers run first: 0 before 10. Ties go by id, which admit() keeps unique, so
  // the order does not depend on the order of admission.
  std::stable_sort(out.begin(), out.end(), [](const HookDefinition& a, const HookDefinition& b) {
    if (a.data().priority != b.data().priority) return a.data().priority < b.data().priority;
    return a.id() < b.id();
  });
  return out;
}

std::optional<HookTargetContract> HookRegistry::contract(std::string_view target_id) const {
  // Asks the resolver afresh, so the answer may differ from the contract seen at admission.
  return resolver_ ? resolver_(target_id) : std::nullopt;
}

void InMemoryHookJournal::append(const HookExecutionReceipt& receipt) {
  std::lock_guard lock(mutex_);
  entries_.push_back(receipt);
}

std::vector<HookExecutionReceipt> InMemoryHookJournal::entries() const {
  std::lock_guard lock(mutex_);
  // A copy made under the lock, so the caller can read it while other threads append.
  return entries_;
}

MandatoryHookRunner::MandatoryHookRunner(std::shared_ptr<HookJournal> journal,
                                         std::shared_ptr<const HookRegistry> registry, HookExecutor executor,
                                         HookArtifactSink artifact_sink, std::string runner_id)
    : journal_(std::move(journal)),
      registry_(std::move(registry)),
      executor_(std::move(executor)),
      artifact_sink_(std::move(artifact_sink)),
      runner_id_(std::move(runner_id)) {
  // The artifact sink is optional and is tested before use in execute(); the other three are
  // called without a test.
  if (!journal_ || !registry_ || !executor_)
    throw std::invalid_argument("A hook runner needs a journal, a registry and an executor");
}

// The event and context are taken by value because the coroutine may outlive the caller's objects
// while suspended. The timeout applies to each attempt, not to the phase as a whole.
asio::awaitable<void> MandatoryHookRunner::run(HookPhase phase, RuntimeEvent event, std::chrono::milliseconds timeout,
                                               ToolExecutionContext context) const {
  const std::vector<HookDefinition> selected = registry_->select(phase, event);
  if (selected.empty()) co_return;
  // Computed once, since the selected hooks share the event; what tells their invocation ids apart
  // is the definition id.
  const std::string event_digest = canonical::digest_of(event_json(event));
  for (const auto& definition : selected) {
    HookInvocation invocation;
    invocation.invocation_id = invocation_id(runner_id_, definition, phase, event_digest);
    invocation.definition_id = definition.id();
    invocation.target_id = definition.data().target_id;
    invocation.phase = phase;
    invocation.input = map_input(definition.data().input_mapper, event);
    // Awaitables are made before they are awaited: GCC 12 destroys
    // temporaries of a co_await expression twice.
    auto execution = execute(definition, std::move(invocation), event, timeout, context);
    co_await std::move(execution);
  }
}

// The definition is a reference into the selected list of run(), which stays alive while this
// coroutine is awaited.
asio::awaitable<void> MandatoryHookRunner::execute(const HookDefinition& definition, HookInvocation invocation,
                                                   RuntimeEvent event, std::chrono::milliseconds timeout,
                                                   ToolExecutionContext context) const {
  const HookDefinitionData& d = definition.data();
  // A hook that is not idempotent gets a single attempt, as repeating it could repeat its effect.
  const std::uint32_t attempts = d.idempotency == HookIdempotency::Idempotent ? kIdempotentAttempts : 1;
  std::string last_error;
  for (std::uint32_t attempt = 1; attempt <= attempts; ++attempt) {
    const auto started = std::chrono::steady_clock::now();
    std::optional<HookExecutionAttempt> result;
    std::string failure;
    try {
      auto attempt_task = executor_(invocation, event, attempt, context);
      result.emplace(co_await std::move(attempt_task));
    } catch (const HookTargetStopped&) {
      throw;
    } catch (const std::exception& e) {
      failure = as_text(e.what());
    } catch (...) {
      failure = "the hook executor failed with an unknown error";
    }
    // Cut to whole milliseconds: with a 100 ms timeout, 100.9 ms still passes and 101 ms is over.
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);

    std::optional<HookExecutionReceipt> receipt;
    if (!result) {
      receipt.emplace(failed_receipt(invocation, attempt, HookExecutionStatus::Failed, false, failure));
    } else if (result->receipt.data().success && elapsed > timeout) {
      receipt.emplace(failed_receipt(invocation, attempt, HookExecutionStatus::TimedOut, true,
                                     "hook timed out: the target returned after " + std::to_string(elapsed.count()) +
                                         " ms, over the " + std::to_string(timeout.count()) +
                                         " ms timeout (a running target is not interrupted)"));
    } else {
      receipt.emplace(result->receipt);
    }
    // Comes before the sink and the return, so the attempt is on record even if the sink throws.
    journal_->append(*receipt);
    if (receipt->data().success) {
      // result is set here, because failed_receipt never reports success, so a successful receipt
      // came from the executor.
      if (artifact_sink_ && !result->artifacts.empty()) artifact_sink_(invocation, event, result->artifacts);
      co_return;
    }
    last_error = receipt->data().error;
  }
  // Reached once all attempts have failed. Both conditions are needed: an observational hook does
  // not block even when it is FailClosed. Otherwise the coroutine ends normally, and run() goes on
  // to the next hook.
  if (d.delivery == HookDelivery::BlockingMandatory && d.failure_mode == HookFailureMode::FailClosed)
    throw HookBoundaryBlocked("Hook " + d.definition_id + " blocked phase " +
                              std::string(canonical::enum_name(invocation.phase)) + ": " + last_error);
}

}  // namespace tarvello
