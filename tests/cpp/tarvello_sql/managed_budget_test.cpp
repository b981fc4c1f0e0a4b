// Managed budgets and the SQL wrappers, against SQLite and (when the test
// server's URI is set) PostgreSQL.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/cpp/tarvello_sql/store_kinds.h"

namespace managed_budget_test {

namespace {

using tarvello::graph::Checkpoint;
using tarvello::graph::ManagedBudgetDenied;
using tarvello::graph::ManagedBudgetLeaseScope;
using tarvello::sql::SqlCheckpointStore;

// Builds a final usage report, whose input and output totals are what settling charges:
// completion(20, 5) costs 25.
tarvello::ProviderOutcome completion(std::uint64_t in, std::uint64_t out) {
  ovra::Completion c;
  c.usage.input_total = ovra::Count{in};
  c.usage.output_total = ovra::Count{out};
  c.usage.stage = ovra::UsageStage::Final;
  return tarvello::make_provider_outcome(std::move(c));
}

Checkpoint checkpoint_of(const std::string& thread, int n) {
  Checkpoint c;
  c.id = fresh("c");
  c.thread_id = thread;
  c.channel_values = tarvello::json{{"n", n}};
  c.step = n;
  return c;
}

// The shared store fixture; the budget calls are the SQL stores' own.
class ManagedBudget : public StoreKinds {
 protected:
  // A skip or fatal failure in the base SetUp only returns from that function, so it is checked
  // here before a store is opened.
  void SetUp() override {
    StoreKinds::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    held = open();
    // The budget calls are not reached through the CheckpointStore pointer that open() gives,
    // hence the cast; a null result fails the test before its body runs.
    store = dynamic_cast<SqlCheckpointStore*>(held.get());
    ASSERT_NE(store, nullptr) << GetParam() << " opens no SQL store";
  }
  // Owns the object that store points into, so it has to stay set for as long as store is used.
  std::shared_ptr<tarvello::graph::CheckpointStore> held;
  SqlCheckpointStore* store = nullptr;
};

// Follows one bank of 100 tokens: reserving holds tokens back, settling turns the hold into a
// charge, and a new effect must fit beside both.
TEST_P(ManagedBudget, ReservesSettlesAndDeniesPastTheCeiling) {
  const std::string thread = fresh("bank");
  // Both sides are compared as the bank base type, since a base subobject's address may differ
  // from the whole object's.
  EXPECT_EQ(store->budget_bank(), static_cast<tarvello::graph::ManagedBudgetBank*>(store));
  EXPECT_FALSE(store->requires_managed_budget(thread));
  auto lease = store->acquire_managed_budget_lease(ManagedBudgetLeaseScope{thread, 100}, "run-1", "owner");
  // Acquiring the lease is what puts the thread under a budget; no effect has begun yet.
  EXPECT_TRUE(store->requires_managed_budget(thread));

  auto first = store->begin_managed_budget_effect(lease, "call-1", 60, "vendor");
  EXPECT_EQ(first.reserved, 60u);
  // 60 reserved plus 41 makes 101, one past the ceiling. The denial does not use up the key:
  // "call-2" is accepted further down.
  EXPECT_THROW(store->begin_managed_budget_effect(lease, "call-2", 41, "vendor"), ManagedBudgetDenied);
  // The same effect key never runs twice, even within the ceiling.
  EXPECT_THROW(store->begin_managed_budget_effect(lease, "call-1", 1, "vendor"), ManagedBudgetDenied);

  // Only the 25 tokens used are charged, and the whole reservation of 60 is given back.
  store->settle_managed_budget_effect(lease, first, completion(20, 5), {});
  auto bank = store->managed_budget_bank(thread);
  ASSERT_TRUE(bank);
  EXPECT_EQ(bank->charged, 25u);
  EXPECT_EQ(bank->reserved, 0u);
  // Settling twice is refused and changes nothing.
  EXPECT_THROW(store->settle_managed_budget_effect(lease, first, completion(1, 1), {}), ManagedBudgetDenied);

  // An outcome whose usage cannot be charged keeps the reservation charged.
  auto second = store->begin_managed_budget_effect(lease, "call-2", 30, "vendor");
  // With no outcome to read usage from, all 30 reserved tokens are charged: 25 + 30 = 55.
  store->settle_managed_budget_effect(lease, second, nullptr, {});
  EXPECT_EQ(store->managed_budget_bank(thread)->charged, 55u);
  // 55 charged plus 46 makes 101, again one past the ceiling.
  EXPECT_THROW(store->begin_managed_budget_effect(lease, "call-3", 46, "vendor"), ManagedBudgetDenied);
  store->release_managed_budget_lease(lease);
  EXPECT_EQ(store->managed_budget_bank(thread)->lease_id, "");
}

// The first lease is never released before the second is taken, as when its owner died with a call
// open.
TEST_P(ManagedBudget, ANewLeaseFencesTheOldOneAndChargesItsOpenEffects) {
  const std::string thread = fresh("fence");
  auto crashed = store->acquire_managed_budget_lease(ManagedBudgetLeaseScope{thread, 1000}, "run-1", "owner");
  auto pending = store->begin_managed_budget_effect(crashed, "call-1", 70, "vendor");
  store->publish_managed_budget_checkpoint(crashed, checkpoint_of(thread, 1));

  // Taking over moves the 70 still reserved under the old lease to charged, without any
  // settlement.
  auto next = store->acquire_managed_budget_lease(ManagedBudgetLeaseScope{thread, 1000}, "run-2", "owner");
  auto bank = store->managed_budget_bank(thread);
  EXPECT_EQ(bank->charged, 70u);  // the provider call may have happened
  EXPECT_EQ(bank->reserved, 0u);
  EXPECT_EQ(bank->lease_id, next->lease_id);

  // One token would fit easily within 1000, so this denial comes from the stale lease and not from
  // the ceiling.
  EXPECT_THROW(store->begin_managed_budget_effect(crashed, "call-2", 1, "vendor"), ManagedBudgetDenied);
  EXPECT_THROW(store->settle_managed_budget_effect(crashed, pending, completion(1, 1), {}), ManagedBudgetDenied);
  EXPECT_THROW(store->publish_managed_budget_checkpoint(crashed, checkpoint_of(thread, 2)), ManagedBudgetDenied);
  EXPECT_EQ(store->list(thread, 10).size(), 1u);  // the fenced publish left nothing
  store->release_managed_budget_lease(crashed);   // a no-op for a fenced lease
  EXPECT_EQ(store->managed_budget_bank(thread)->lease_id, next->lease_id);

  // The same step the fenced lease was refused goes through under the current one.
  store->publish_managed_budget_checkpoint(next, checkpoint_of(thread, 2));
  EXPECT_EQ(store->load_latest(thread)->step, 2);
}

TEST_P(ManagedBudget, AForkInheritsTheBank) {
  const std::string thread = fresh("source");
  const std::string fork_thread = fresh("fork");
  auto lease = store->acquire_managed_budget_lease(ManagedBudgetLeaseScope{thread, 500}, "run", "owner");
  // Left unsettled on purpose, so the fork is made while 40 tokens are only reserved.
  store->begin_managed_budget_effect(lease, "open", 40, "vendor");
  Checkpoint source = checkpoint_of(thread, 1);
  store->publish_managed_budget_checkpoint(lease, source);
  Checkpoint fork = checkpoint_of(fork_thread, 1);
  // The fork's bank starts with the source's open 40 already charged, under the same ceiling of
  // 500, and the fork's checkpoint is saved with it.
  store->publish_managed_budget_fork(source, fork);
  EXPECT_TRUE(store->requires_managed_budget(fork_thread));
  auto bank = store->managed_budget_bank(fork_thread);
  EXPECT_EQ(bank->charged, 40u);
  EXPECT_EQ(bank->token_budget, 500u);
  EXPECT_EQ(store->load_latest(fork_thread)->id, fork.id);
  // Deleting a thread's history keeps its obligation.
  store->delete_thread(fork_thread);
  EXPECT_TRUE(store->requires_managed_budget(fork_thread));
}

// The fixture needs a SqlCheckpointStore, so only SQL kinds are listed.
INSTANTIATE_TEST_SUITE_P(Stores, ManagedBudget, ::testing::Values("sqlite", "postgres"));

// The base class answers in two ways: budget_bank() gives null, which a caller can test, while a
// direct budget call throws.
TEST(BaseStore, HasNoManagedBudgetSupportAndSaysSo) {
  tarvello::graph::CheckpointStore base;
  EXPECT_EQ(base.budget_bank(), nullptr);
  EXPECT_THROW(base.requires_managed_budget("t"), std::logic_error);
}

TEST(SqliteWrapper, ValuesAreBoundAndFailedTransactionsRollBack) {
  tarvello::sqlite::Database db(":memory:");
  db.transaction([](tarvello::sql::Session& s) { s.execute({"CREATE TABLE t (k TEXT PRIMARY KEY, v BIGINT)", {}}); });
  // The quote and the DROP TABLE travel as a bound value, so they end up as the key's text, which
  // is read back unchanged below.
  db.write_batch({{"INSERT INTO t (k, v) VALUES ($1, $2)", {std::string("a'); DROP TABLE t; --"), std::int64_t{1}}}});
  // The second insert repeats the primary key "b", and its failure also undoes the first, leaving
  // one row.
  EXPECT_THROW(db.write_batch({{"INSERT INTO t (k, v) VALUES ($1, $2)", {std::string("b"), std::int64_t{2}}},
                               {"INSERT INTO t (k, v) VALUES ($1, $2)", {std::string("b"), std::int64_t{3}}}}),
               tarvello::sqlite::Error);
  auto rows = db.query({"SELECT k, v FROM t ORDER BY k", {}});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(*rows[0][0], "a'); DROP TABLE t; --");
  // An exception thrown by the callback itself rolls back too and reaches the caller with its own
  // type; the count stays 1 although "c" was inserted.
  EXPECT_THROW(db.transaction([](tarvello::sql::Session& s) {
    s.execute({"INSERT INTO t (k, v) VALUES ($1, $2)", {std::string("c"), std::int64_t{4}}});
    throw std::runtime_error("caller gave up");
  }),
               std::runtime_error);
  EXPECT_EQ(db.query({"SELECT count(*) FROM t", {}})[0][0], "1");
  // Two placeholders with one value is an error, not a silent NULL for $2.
  EXPECT_THROW(db.query({"SELECT $1, $2", {std::string("only one")}}), tarvello::sqlite::Error);
}

}  // namespace

}  // namespace managed_budget_test
