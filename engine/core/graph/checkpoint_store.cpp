#include "engine/core/graph/checkpoint_store.h"

#include <algorithm>
#include <stdexcept>

namespace tarvello::graph {
namespace {

[[noreturn]] void unsupported(const char* operation) {
  throw std::logic_error(std::string("CheckpointStore::") + operation +
                         " is not implemented by this store; use a concrete store such as "
                         "InMemoryCheckpointStore");
}

}  // namespace

void CheckpointStore::save(const Checkpoint&) { unsupported("save"); }
std::optional<Checkpoint> CheckpointStore::load_latest(const std::string&) { unsupported("load_latest"); }
std::optional<Checkpoint> CheckpointStore::load_by_id(const std::string&) { unsupported("load_by_id"); }
std::vector<Checkpoint> CheckpointStore::list(const std::string&, std::int32_t) { unsupported("list"); }
void CheckpointStore::delete_thread(const std::string&) { unsupported("delete_thread"); }
void CheckpointStore::put_writes(const std::string&, const std::string&, const PendingWrite&) {
  unsupported("put_writes");
}
std::vector<PendingWrite> CheckpointStore::get_writes(const std::string&, const std::string&) {
  unsupported("get_writes");
}
void CheckpointStore::clear_writes(const std::string&, const std::string&) { unsupported("clear_writes"); }
bool CheckpointStore::requires_managed_budget(const std::string&) {
  throw std::logic_error("CheckpointStore::requires_managed_budget: this store has no managed-budget support");
}

asio::awaitable<void> CheckpointStore::save_async(const Checkpoint& checkpoint) {
  save(checkpoint);
  co_return;
}
asio::awaitable<std::optional<Checkpoint>> CheckpointStore::load_latest_async(const std::string& thread_id) {
  co_return load_latest(thread_id);
}
asio::awaitable<std::optional<Checkpoint>> CheckpointStore::load_by_id_async(const std::string& checkpoint_id) {
  co_return load_by_id(checkpoint_id);
}
asio::awaitable<std::vector<Checkpoint>> CheckpointStore::list_async(const std::string& thread_id, std::int32_t limit) {
  co_return list(thread_id, limit);
}
asio::awaitable<void> CheckpointStore::delete_thread_async(const std::string& thread_id) {
  delete_thread(thread_id);
  co_return;
}
asio::awaitable<void> CheckpointStore::put_writes_async(const std::string& thread_id,
                                                        const std::string& parent_checkpoint_id,
                                                        const PendingWrite& write) {
  put_writes(thread_id, parent_checkpoint_id, write);
  co_return;
}
asio::awaitable<std::vector<PendingWrite>> CheckpointStore::get_writes_async(const std::string& thread_id,
                                                                             const std::string& parent_checkpoint_id) {
  co_return get_writes(thread_id, parent_checkpoint_id);
}
asio::awaitable<void> CheckpointStore::clear_writes_async(const std::string& thread_id,
                                                          const std::string& parent_checkpoint_id) {
  clear_writes(thread_id, parent_checkpoint_id);
  co_return;
}
asio::awaitable<bool> CheckpointStore::requires_managed_budget_async(std::string thread_id) {
  co_return requires_managed_budget(thread_id);
}

namespace {

[[noreturn]] void no_managed_budget(const char* operation) {
  throw std::logic_error(std::string("CheckpointStore::") + operation +
                         ": this store has no managed-budget support (check supports_managed_budget() first)");
}

}  // namespace

CheckpointStore::Lease CheckpointStore::acquire_managed_budget_lease(const ManagedBudgetLeaseScope&, const std::string&,
                                                                     const std::string&) {
  no_managed_budget("acquire_managed_budget_lease");
}
asio::awaitable<CheckpointStore::Lease> CheckpointStore::acquire_managed_budget_lease_async(
    ManagedBudgetLeaseScope scope, std::string run_id, std::string owner_scope) {
  co_return acquire_managed_budget_lease(scope, run_id, owner_scope);
}
ManagedBudgetEffectReceipt CheckpointStore::begin_managed_budget_effect(const Lease&, const std::string&, std::uint64_t,
                                                                        const std::string&) {
  no_managed_budget("begin_managed_budget_effect");
}
asio::awaitable<ManagedBudgetEffectReceipt> CheckpointStore::begin_managed_budget_effect_async(Lease lease,
                                                                                               std::string effect_key,
                                                                                               std::uint64_t tokens,
                                                                                               std::string provider) {
  co_return begin_managed_budget_effect(lease, effect_key, tokens, provider);
}
void CheckpointStore::settle_managed_budget_effect(const Lease&, const ManagedBudgetEffectReceipt&, ProviderOutcome,
                                                   const AuthoritySnapshot&) {
  no_managed_budget("settle_managed_budget_effect");
}
asio::awaitable<void> CheckpointStore::settle_managed_budget_effect_async(Lease lease,
                                                                          ManagedBudgetEffectReceipt receipt,
                                                                          ProviderOutcome outcome,
                                                                          AuthoritySnapshot authority) {
  settle_managed_budget_effect(lease, receipt, std::move(outcome), authority);
  co_return;
}
void CheckpointStore::publish_managed_budget_checkpoint(const Lease&, const Checkpoint&) {
  no_managed_budget("publish_managed_budget_checkpoint");
}
asio::awaitable<void> CheckpointStore::publish_managed_budget_checkpoint_async(Lease lease, Checkpoint checkpoint) {
  publish_managed_budget_checkpoint(lease, checkpoint);
  co_return;
}
void CheckpointStore::release_managed_budget_lease(const Lease&) { no_managed_budget("release_managed_budget_lease"); }
asio::awaitable<void> CheckpointStore::release_managed_budget_lease_async(Lease lease) {
  release_managed_budget_lease(lease);
  co_return;
}
void CheckpointStore::publish_managed_budget_fork(const Checkpoint&, const Checkpoint&) {
  no_managed_budget("publish_managed_budget_fork");
}
asio::awaitable<void> CheckpointStore::publish_managed_budget_fork_async(Checkpoint source, Checkpoint fork) {
  publish_managed_budget_fork(source, fork);
  co_return;
}

void InMemoryCheckpointStore::save(const Checkpoint& checkpoint) { save_owned(Checkpoint(checkpoint)); }

void InMemoryCheckpointStore::save_owned(Checkpoint&& checkpoint) {
  std::shared_ptr<const Checkpoint> stored = std::make_shared<const Checkpoint>(std::move(checkpoint));
  const Checkpoint& c = *stored;
  std::lock_guard<std::mutex> lock(mutex_);
  auto previous = by_id_.find(c.id);
  if (previous != by_id_.end()) {
    // Saving an id again replaces that checkpoint in place; the key viewed
    // the old record's id, so it is keyed again.
    std::shared_ptr<const Checkpoint> old = std::move(previous->second);
    by_id_.erase(previous);
    auto& old_history = threads_[old->thread_id];
    std::replace(old_history.begin(), old_history.end(), old, stored);
    by_id_.emplace(std::string_view(c.id), std::move(stored));
    return;
  }
  threads_[c.thread_id].push_back(stored);
  by_id_.emplace(std::string_view(c.id), std::move(stored));
}

std::optional<Checkpoint> InMemoryCheckpointStore::load_latest(const std::string& thread_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = threads_.find(thread_id);
  if (it == threads_.end() || it->second.empty()) return std::nullopt;
  return *it->second.back();
}

std::optional<Checkpoint> InMemoryCheckpointStore::load_by_id(const std::string& checkpoint_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = by_id_.find(std::string_view(checkpoint_id));
  if (it == by_id_.end()) return std::nullopt;
  return *it->second;
}

std::vector<Checkpoint> InMemoryCheckpointStore::list(const std::string& thread_id, std::int32_t limit) {
  std::vector<Checkpoint> out;
  if (limit <= 0) return out;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = threads_.find(thread_id);
  if (it == threads_.end()) return out;
  const auto& history = it->second;
  for (auto r = history.rbegin(); r != history.rend() && out.size() < static_cast<std::size_t>(limit); ++r)
    out.push_back(**r);
  return out;
}

void InMemoryCheckpointStore::delete_thread(const std::string& thread_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = threads_.find(thread_id);
  if (it != threads_.end()) {
    for (const auto& c : it->second) by_id_.erase(std::string_view(c->id));
    threads_.erase(it);
  }
  for (auto w = writes_.begin(); w != writes_.end();) {
    if (w->first.first == thread_id)
      w = writes_.erase(w);
    else
      ++w;
  }
}

void InMemoryCheckpointStore::put_writes(const std::string& thread_id, const std::string& parent_checkpoint_id,
                                         const PendingWrite& write) {
  std::lock_guard<std::mutex> lock(mutex_);
  writes_[{thread_id, parent_checkpoint_id}].push_back(write);
}

std::vector<PendingWrite> InMemoryCheckpointStore::get_writes(const std::string& thread_id,
                                                              const std::string& parent_checkpoint_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = writes_.find({thread_id, parent_checkpoint_id});
  return it == writes_.end() ? std::vector<PendingWrite>{} : it->second;
}

void InMemoryCheckpointStore::clear_writes(const std::string& thread_id, const std::string& parent_checkpoint_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  writes_.erase({thread_id, parent_checkpoint_id});
}

}  // namespace tarvello::graph
