// The managed-budget banks of the SQL checkpoint stores (docs/checkpoint-schema.md,
// "Managed budgets").
#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "engine/sql/sql_checkpoint_store.h"

namespace tarvello::sql {
namespace {

using graph::Checkpoint;
using graph::ManagedBudgetDenied;

// Token figures are held at 2^62 so that a sum of two never overflows a
// signed 64-bit column.
constexpr std::uint64_t kTokenCap = std::uint64_t{1} << 62;

// Clamps before the cast, so that a huge unsigned count cannot turn into a negative column value:
// 2^63 is stored as 2^62, while 500 stays 500.
std::int64_t tokens(std::uint64_t n) { return static_cast<std::int64_t>(std::min(n, kTokenCap)); }

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The methods that take a lease call this first, so a null lease is refused before the database is
// touched.
std::string lease_id_of(const graph::ManagedBudgetBank::Lease& lease) {
  if (!lease) throw std::invalid_argument("managed budget: no lease");
  return lease->lease_id;
}

}  // namespace

// Asks whether a bank row exists, not whether a lease is held: releasing a lease keeps the row, so
// the thread still answers true after its run has ended.
bool SqlCheckpointStore::requires_managed_budget(const std::string& thread_id) {
  if (unaskable(thread_id)) return false;
  return !db_->query(Statement{"SELECT 1 FROM tarvello_budget_banks WHERE thread_id = $1", {thread_id}}).empty();
}

std::optional<SqlCheckpointStore::BankFigures> SqlCheckpointStore::managed_budget_bank(const std::string& thread_id) {
  if (unaskable(thread_id)) return std::nullopt;
  auto rows = db_->query(Statement{
      "SELECT token_budget, charged, reserved, lease_id FROM tarvello_budget_banks WHERE thread_id = $1", {thread_id}});
  // No bank at all is told apart from a bank whose figures are zero.
  if (rows.empty()) return std::nullopt;
  const auto& r = rows[0];
  return BankFigures{static_cast<std::uint64_t>(to_int(r[0])), static_cast<std::uint64_t>(to_int(r[1])),
                     static_cast<std::uint64_t>(to_int(r[2])), text_of(r[3])};
}

// Takes the bank over without asking the present holder. Replacing lease_id in the row is what
// fences the earlier lease: its later updates name the old id and match no row.
graph::ManagedBudgetBank::Lease SqlCheckpointStore::acquire_managed_budget_lease(
    const graph::ManagedBudgetLeaseScope& scope, const std::string& run_id, const std::string& owner_scope) {
  graph::check_checkpoint_key("thread_id", scope.thread_id);
  graph::check_checkpoint_text("run_id", run_id);
  graph::check_checkpoint_text("owner_scope", owner_scope);
  auto lease = std::make_shared<graph::OwnedManagedBudgetLease>();
  lease->lease_id = Checkpoint::generate_id();
  lease->thread_id = scope.thread_id;
  lease->run_id = run_id;
  lease->owner_scope = owner_scope;
  lease->token_budget = std::min(scope.token_budget, kTokenCap);
  const std::int64_t now = now_ms();
  // Both statements share one transaction because the bank's reserved figure is the sum of its
  // open effects' reservations. Closing the effects without zeroing that figure, or the reverse,
  // would break the sum.
  db_->transaction([&](Session& s) {
    // A lease still held by another run is fenced: its open effects may have
    // reached the provider, so their reservations become charges.
    s.execute(
        Statement{"UPDATE tarvello_budget_effects SET state = 'abandoned', charged = reserved "
                  "WHERE thread_id = $1 AND state = 'open'",
                  {scope.thread_id}});
    // The right-hand sides read the row as it was, so the old reservation is added before it is
    // zeroed: a bank with charged 30 and reserved 20 becomes charged 50, reserved 0. The budget is
    // replaced by the new scope's, but earlier charges carry over, so a smaller budget may be used
    // up from the start.
    s.execute(Statement{
        "INSERT INTO tarvello_budget_banks (thread_id, token_budget, charged, reserved, lease_id, run_id, "
        "owner_scope, updated_ms) VALUES ($1, $2, 0, 0, $3, $4, $5, $6) ON CONFLICT (thread_id) DO UPDATE SET "
        "token_budget = excluded.token_budget, charged = tarvello_budget_banks.charged + "
        "tarvello_budget_banks.reserved, reserved = 0, lease_id = excluded.lease_id, run_id = excluded.run_id, "
        "owner_scope = excluded.owner_scope, updated_ms = excluded.updated_ms",
        {scope.thread_id, tokens(scope.token_budget), lease->lease_id, run_id, owner_scope, now}});
  });
  return lease;
}

// Reserves tokens ahead of an effect and records the effect as open, in one transaction. A denial
// is thrown from inside it, so that a reservation is not left without its effect.
graph::ManagedBudgetEffectReceipt SqlCheckpointStore::begin_managed_budget_effect(const Lease& lease,
                                                                                  const std::string& effect_key,
                                                                                  std::uint64_t count,
                                                                                  const std::string& provider) {
  const std::string lease_id = lease_id_of(lease);
  const std::int64_t want = tokens(count);
  db_->transaction([&](Session& s) {
    // The check and the increase are one UPDATE, so two callers cannot both spend the same
    // remainder. With budget 100, charged 60 and reserved 20, a request for 20 fits exactly, and
    // one for 21 changes no row.
    const auto reserved =
        s.execute(Statement{"UPDATE tarvello_budget_banks SET reserved = reserved + $3, updated_ms = $4 "
                            "WHERE thread_id = $1 AND lease_id = $2 AND charged + reserved + $3 <= token_budget",
                            {lease->thread_id, lease_id, want, now_ms()}});
    // No row changed can mean a missing bank, a replaced lease or too little budget. The row is
    // read again to tell which, the lease first, since the figures matter to its holder alone.
    if (reserved != 1) {
      auto rows = s.query(
          Statement{"SELECT lease_id, charged, reserved, token_budget FROM tarvello_budget_banks WHERE thread_id = $1",
                    {lease->thread_id}});
      if (rows.empty() || text_of(rows[0][0]) != lease_id)
        throw ManagedBudgetDenied("managed budget: the lease no longer holds the budget of thread \"" +
                                  lease->thread_id + "\"");
      throw ManagedBudgetDenied("managed budget of thread \"" + lease->thread_id + "\" exhausted: charged " +
                                text_of(rows[0][1]) + " + reserved " + text_of(rows[0][2]) + " + " +
                                std::to_string(want) + " requested > budget " + text_of(rows[0][3]));
    }
    // The key is unique per thread, not per lease: one that was settled or abandoned under an
    // earlier lease conflicts as well. DO NOTHING turns the conflict into a count of 0, which is
    // reported below as a denial.
    const auto inserted = s.execute(
        Statement{"INSERT INTO tarvello_budget_effects (thread_id, effect_key, lease_id, provider, reserved, charged, "
                  "authority_charged, state) VALUES ($1, $2, $3, $4, $5, 0, 0, 'open') ON CONFLICT DO NOTHING",
                  {lease->thread_id, effect_key, lease_id, provider, want}});
    if (inserted != 1)
      throw ManagedBudgetDenied("managed budget: effect \"" + effect_key + "\" of thread \"" + lease->thread_id +
                                "\" was already begun");
  });
  // The receipt carries the clamped amount that was reserved, which may be less than count.
  return graph::ManagedBudgetEffectReceipt{lease_id, effect_key, static_cast<std::uint64_t>(want)};
}

void SqlCheckpointStore::settle_managed_budget_effect(const Lease& lease,
                                                      const graph::ManagedBudgetEffectReceipt& receipt,
                                                      ProviderOutcome outcome, const AuthoritySnapshot& authority) {
  const std::string lease_id = lease_id_of(lease);
  // What the provider reported, when its report can be charged; otherwise
  // the whole reservation stays charged.
  const std::uint64_t reported = outcome ? UsageAccumulator::charge_of(ovra::outcome_usage(*outcome)) : 0;
  db_->transaction([&](Session& s) {
    // The reservation is taken from the stored row, not from the receipt. Requiring the open state
    // makes a second settlement of the same effect fail instead of charging twice.
    auto rows = s.query(Statement{
        "SELECT reserved, state, lease_id FROM tarvello_budget_effects WHERE thread_id = $1 AND effect_key = $2",
        {lease->thread_id, receipt.effect_key}});
    if (rows.empty() || text_of(rows[0][1]) != "open" || text_of(rows[0][2]) != lease_id)
      throw ManagedBudgetDenied("managed budget: effect \"" + receipt.effect_key + "\" is not open under this lease");
    const std::int64_t reserved = to_int(rows[0][0]);
    // With 50 reserved and 30 reported, the bank is charged 30 and the other 20 are free again;
    // with nothing reported it is charged 50. A report of 70 is charged in full with no check
    // against the budget, so charged can pass it and later effects are then denied.
    const std::int64_t charge = reported > 0 ? tokens(reported) : reserved;
    // The lease is checked again in the update itself, as another run may have taken the bank
    // since the read above. The throw comes before the effect is marked settled.
    if (s.execute(Statement{"UPDATE tarvello_budget_banks SET reserved = reserved - $3, charged = charged + $4, "
                            "updated_ms = $5 WHERE thread_id = $1 AND lease_id = $2",
                            {lease->thread_id, lease_id, reserved, charge, now_ms()}}) != 1)
      throw ManagedBudgetDenied("managed budget: the lease no longer holds the budget of thread \"" + lease->thread_id +
                                "\"");
    // The authority's figure is kept with the effect for the record; the bank's charge does not
    // include it.
    s.execute(
        Statement{"UPDATE tarvello_budget_effects SET state = 'settled', charged = $3, authority_charged = $4 "
                  "WHERE thread_id = $1 AND effect_key = $2",
                  {lease->thread_id, receipt.effect_key, charge, tokens(authority.charged)}});
  });
}

void SqlCheckpointStore::publish_managed_budget_checkpoint(const Lease& lease, const Checkpoint& checkpoint) {
  const std::string lease_id = lease_id_of(lease);
  // The bank row guards the lease's own thread, so a checkpoint of another thread would be saved
  // under a check that says nothing about it.
  if (checkpoint.thread_id != lease->thread_id)
    throw std::invalid_argument("managed budget: the checkpoint belongs to another thread than the lease");
  auto prepared = prepare_save(checkpoint);
  try {
    // Touching the bank row under the lease holds it until the commit, so a
    // new lease cannot slip in between the check and the save.
    write_checkpoint(*db_, prepared,
                     {Statement{"UPDATE tarvello_budget_banks SET updated_ms = $3 WHERE thread_id = $1 AND "
                                "lease_id = $2 RETURNING 1",
                                {lease->thread_id, lease_id, now_ms()}}},
                     [&](const std::vector<std::vector<Row>>& rows) -> bool {
                       // rows[0] is the result of the UPDATE above, which yields a row through
                       // RETURNING when the lease still matches. Throwing matters here: returning
                       // false would skip the save silently, since the result of write_checkpoint
                       // is not looked at.
                       if (rows[0].size() != 1)
                         throw ManagedBudgetDenied("managed budget: the lease no longer holds the budget of thread \"" +
                                                   lease->thread_id + "\"");
                       return true;
                     });
  } catch (const ManagedBudgetDenied&) {
    // Caught ahead of the general handler, so that a lost lease is reported as such without the
    // lookup a failed save gets.
    throw;
  } catch (const std::exception&) {
    rethrow_save_failure(checkpoint);
  }
}

// Ends the lease and charges in full whatever is still open under it. For a lease already replaced
// or released, both updates match nothing and the call returns quietly, leaving the new holder's
// figures alone.
void SqlCheckpointStore::release_managed_budget_lease(const Lease& lease) {
  const std::string lease_id = lease_id_of(lease);
  db_->transaction([&](Session& s) {
    s.execute(
        Statement{"UPDATE tarvello_budget_effects SET state = 'abandoned', charged = reserved "
                  "WHERE thread_id = $1 AND lease_id = $2 AND state = 'open'",
                  {lease->thread_id, lease_id}});
    s.execute(
        Statement{"UPDATE tarvello_budget_banks SET charged = charged + reserved, reserved = 0, lease_id = '', "
                  "updated_ms = $3 WHERE thread_id = $1 AND lease_id = $2",
                  {lease->thread_id, lease_id, now_ms()}});
  });
}

// Gives the fork's thread a bank of its own, copied from the source's: budget 100, charged 30 and
// reserved 20 become budget 100, charged 50, reserved 0. The source's open effects are not copied,
// so nothing in the fork could settle their reservations. A source without a bank gives the fork
// none, and a bank the fork's thread already has is kept.
void SqlCheckpointStore::publish_managed_budget_fork(const Checkpoint& source, const Checkpoint& fork) {
  auto prepared = prepare_save(fork);
  try {
    // The statement is passed as one that follows the checkpoint's row in the same transaction, so
    // the fork is not stored without its bank.
    write_checkpoint(
        *db_, prepared, {}, nullptr,
        {Statement{
            "INSERT INTO tarvello_budget_banks (thread_id, token_budget, charged, reserved, lease_id, run_id, "
            "owner_scope, updated_ms) SELECT CAST($2 AS TEXT), token_budget, charged + reserved, 0, '', '', '', "
            "CAST($3 AS BIGINT) FROM tarvello_budget_banks WHERE thread_id = $1 ON CONFLICT (thread_id) DO NOTHING",
            {source.thread_id, fork.thread_id, now_ms()}}});
  } catch (const std::exception&) {
    // Has to be called inside the handler, because it picks up the current exception. It throws
    // that one again, or a clearer error when the fork's id already belongs to another thread.
    rethrow_save_failure(fork);
  }
}

}  // namespace tarvello::sql
