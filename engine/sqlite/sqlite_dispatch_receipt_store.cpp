#include "engine/sqlite/sqlite_dispatch_receipt_store.h"

#include <stdexcept>
#include <utility>

#include "engine/sqlite/sqlite_schema.h"

namespace tarvello {
namespace {

namespace rules = dispatch_store_rules;
using sql::Statement;

constexpr std::int64_t kSchemaVersion = 1;

const std::vector<std::string> kDdl = {
    "CREATE TABLE IF NOT EXISTS tarvello_dispatch_receipts (owner_scope TEXT NOT NULL, dispatch_id TEXT NOT NULL, "
    "receipt_id TEXT NOT NULL, receipt_text TEXT NOT NULL, PRIMARY KEY (owner_scope, dispatch_id))",
    "CREATE TABLE IF NOT EXISTS tarvello_dispatch_outcomes (owner_scope TEXT NOT NULL, dispatch_id TEXT NOT NULL, "
    "dispatch_receipt_id TEXT NOT NULL, outcome_id TEXT NOT NULL, state TEXT NOT NULL, outcome_text TEXT NOT NULL, "
    "PRIMARY KEY (owner_scope, dispatch_id))",
};

ProviderDispatchOutcomeReceipt read_outcome(const std::optional<std::string>& text, std::string_view dispatch_id) {
  auto outcome = ProviderDispatchOutcomeReceipt::parse(text.value_or(""));
  rules::check_answers_for(outcome, dispatch_id);
  return outcome;
}

}  // namespace

SQLiteProviderDispatchReceiptStore::SQLiteProviderDispatchReceiptStore(std::string database_path,
                                                                       const sqlite::Options& options)
    : db_(std::move(database_path), options) {
  sqlite::ensure_schema(db_, "dispatch_receipts", kSchemaVersion, kDdl);
}

ProviderDispatchReceiptPutResult SQLiteProviderDispatchReceiptStore::persist(std::string_view owner_scope,
                                                                             const ProviderDispatchReceipt& receipt) {
  auto result = ProviderDispatchReceiptPutResult::Stored;
  db_.transaction([&](sql::Session& s) {
    auto rows =
        s.query(Statement{"SELECT receipt_id FROM tarvello_dispatch_receipts "
                          "WHERE owner_scope = $1 AND dispatch_id = $2",
                          {std::string(owner_scope), receipt.dispatch_id()}});
    if (!rows.empty()) {
      result = rows[0][0] == receipt.id() ? ProviderDispatchReceiptPutResult::AlreadyPresent
                                          : ProviderDispatchReceiptPutResult::Conflict;
      return;
    }
    s.execute(
        Statement{"INSERT INTO tarvello_dispatch_receipts (owner_scope, dispatch_id, receipt_id, receipt_text) "
                  "VALUES ($1, $2, $3, $4)",
                  {std::string(owner_scope), receipt.dispatch_id(), receipt.id(), receipt.serialize_canonical()}});
  });
  return result;
}

ProviderDispatchState SQLiteProviderDispatchReceiptStore::state(std::string_view owner_scope,
                                                                std::string_view dispatch_id) const {
  auto rows = db_.query(Statement{
      "SELECT r.receipt_id, o.outcome_text FROM tarvello_dispatch_receipts r LEFT JOIN tarvello_dispatch_outcomes o "
      "ON o.owner_scope = r.owner_scope AND o.dispatch_id = r.dispatch_id "
      "WHERE r.owner_scope = $1 AND r.dispatch_id = $2",
      {std::string(owner_scope), std::string(dispatch_id)}});
  if (rows.empty()) return ProviderDispatchState::Missing;
  if (!rows[0][1]) return ProviderDispatchState::AdmittedPending;
  return read_outcome(rows[0][1], dispatch_id).state();
}

ProviderDispatchOutcomePutResult SQLiteProviderDispatchReceiptStore::settle(
    std::string_view owner_scope, const ProviderDispatchOutcomeReceipt& outcome) {
  rules::check_settling(outcome);
  auto result = ProviderDispatchOutcomePutResult::Stored;
  const std::string scope(owner_scope);
  db_.transaction([&](sql::Session& s) {
    std::optional<std::string> receipt_id, outcome_id;
    auto receipts =
        s.query(Statement{"SELECT receipt_id FROM tarvello_dispatch_receipts "
                          "WHERE owner_scope = $1 AND dispatch_id = $2",
                          {scope, outcome.dispatch_id()}});
    if (!receipts.empty()) receipt_id = receipts[0][0];
    auto outcomes =
        s.query(Statement{"SELECT outcome_id FROM tarvello_dispatch_outcomes "
                          "WHERE owner_scope = $1 AND dispatch_id = $2",
                          {scope, outcome.dispatch_id()}});
    if (!outcomes.empty()) outcome_id = outcomes[0][0];
    if (auto refused = rules::judge_settle(receipt_id, outcome_id, outcome)) {
      result = *refused;
      return;
    }
    s.execute(
        Statement{"INSERT INTO tarvello_dispatch_outcomes (owner_scope, dispatch_id, dispatch_receipt_id, "
                  "outcome_id, state, outcome_text) VALUES ($1, $2, $3, $4, $5, $6)",
                  {scope, outcome.dispatch_id(), outcome.dispatch_receipt_id(), outcome.id(),
                   std::string(canonical::enum_name(outcome.state())), outcome.serialize_canonical()}});
  });
  return result;
}

std::optional<ProviderDispatchOutcomeReceipt> SQLiteProviderDispatchReceiptStore::outcome(
    std::string_view owner_scope, std::string_view dispatch_id) {
  auto rows =
      db_.query(Statement{"SELECT outcome_text FROM tarvello_dispatch_outcomes "
                          "WHERE owner_scope = $1 AND dispatch_id = $2",
                          {std::string(owner_scope), std::string(dispatch_id)}});
  if (rows.empty()) return std::nullopt;
  return read_outcome(rows[0][0], dispatch_id);
}

}  // namespace tarvello
