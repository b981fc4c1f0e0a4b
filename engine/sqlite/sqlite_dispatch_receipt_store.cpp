/*
 * Keeps at most one dispatch receipt and one outcome per owner scope and dispatch id, in two
 * tables that the constructor sets up. Reads and writes alike go through held(), which parses the
 * stored texts and checks them against their rows before anything is decided. persist() and
 * settle() call it inside the transaction that then inserts, so the decision and the write see the
 * same rows; state() and outcome() call it directly on the database. The code here inserts rows
 * but doesn't update or delete them, so the first receipt and the first outcome stand.
 */
#include "engine/sqlite/sqlite_dispatch_receipt_store.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/sqlite/sqlite_schema.h"

namespace tarvello::sqlite {
namespace {

using sql::Statement;

// Must be raised when the tables below change: CREATE TABLE IF NOT EXISTS leaves an existing table
// as it is, so under the same number an old file would pass the version check with its old
// columns.
constexpr std::int64_t kDispatchSchemaVersion = 1;

// The primary keys allow one row per owner scope and dispatch id in each table, so two owners can
// use the same dispatch id without meeting. No foreign key ties an outcome to its receipt; held()
// checks that link on reading.
const std::vector<std::string> kDispatchDdl = {
    "CREATE TABLE IF NOT EXISTS tarvello_dispatch_receipts (owner_scope TEXT NOT NULL, dispatch_id TEXT NOT NULL, "
    "receipt_id TEXT NOT NULL, receipt_text TEXT NOT NULL, PRIMARY KEY (owner_scope, dispatch_id))",
    "CREATE TABLE IF NOT EXISTS tarvello_dispatch_outcomes (owner_scope TEXT NOT NULL, dispatch_id TEXT NOT NULL, "
    "dispatch_receipt_id TEXT NOT NULL, outcome_id TEXT NOT NULL, state TEXT NOT NULL, outcome_text TEXT NOT NULL, "
    "PRIMARY KEY (owner_scope, dispatch_id))",
};

[[noreturn]] void corrupt(std::string_view dispatch_id, const std::string& what) {
  throw std::runtime_error("dispatch receipt store: the stored receipts of dispatch \"" + std::string(dispatch_id) +
                           "\" are corrupt: " + what);
}

// A NULL text is parsed as an empty one. Only std::invalid_argument is reported as corruption;
// other exceptions pass through unchanged. corrupt() doesn't return, so the catch needs no value.
template <class Record>
Record parsed(const std::optional<std::string>& text, std::string_view dispatch_id, const char* which) {
  try {
    return Record::parse(text.value_or(""));
  } catch (const std::invalid_argument& e) {
    corrupt(dispatch_id, std::string("its ") + which + " no longer reads back: " + e.what());
  }
}

// What the store holds for one dispatch.
struct Held {
  // Both empty for a dispatch with no rows. An outcome is never held without its receipt, since
  // held() throws on such a pair.
  std::optional<ProviderDispatchReceipt> receipt;
  std::optional<ProviderDispatchOutcomeReceipt> outcome;
};

// Reads the receipts of one dispatch back and checks each text against its
// row: a receipt's id (the digest of its text) must be the id its row names,
// it must answer for the dispatch asked about, and an outcome must settle the
// receipt held, in the state its row names. Every operation reads through
// here, through a connection or inside its transaction, so a text edited
// behind the store's back is reported as corrupt, never taken for the
// receipt it was.
template <class Query>
Held held(Query&& query, std::string_view owner_scope, std::string_view dispatch_id) {
  Held found;
  const std::string scope(owner_scope), id(dispatch_id);
  auto receipts =
      query(Statement{"SELECT receipt_id, receipt_text FROM tarvello_dispatch_receipts "
                      "WHERE owner_scope = $1 AND dispatch_id = $2",
                      {scope, id}});
  // No row is a normal answer and leaves the field empty; the primary key rules out a second row,
  // so looking at the first is enough.
  if (!receipts.empty()) {
    auto receipt = parsed<ProviderDispatchReceipt>(receipts[0][1], dispatch_id, "dispatch receipt");
    if (receipts[0][0] != receipt.id())
      corrupt(dispatch_id, "its dispatch receipt's text is receipt " + receipt.id() + ", not the one its row names");
    if (receipt.dispatch_id() != dispatch_id)
      corrupt(dispatch_id, "its dispatch receipt's text is of dispatch \"" + receipt.dispatch_id() + "\"");
    found.receipt.emplace(std::move(receipt));
  }
  auto outcomes =
      query(Statement{"SELECT dispatch_receipt_id, outcome_id, state, outcome_text "
                      "FROM tarvello_dispatch_outcomes WHERE owner_scope = $1 AND dispatch_id = $2",
                      {scope, id}});
  if (!outcomes.empty()) {
    const sql::Row& row = outcomes[0];
    auto outcome = parsed<ProviderDispatchOutcomeReceipt>(row[3], dispatch_id, "outcome receipt");
    if (row[1] != outcome.id())
      corrupt(dispatch_id, "its outcome receipt's text is receipt " + outcome.id() + ", not the one its row names");
    if (outcome.dispatch_id() != dispatch_id)
      corrupt(dispatch_id, "its outcome receipt's text is of dispatch \"" + outcome.dispatch_id() + "\"");
    // The state column holds the enum's name as settle() wrote it, so renaming a state would make
    // rows already stored fail here.
    if (row[0] != outcome.dispatch_receipt_id() || row[2] != canonical::enum_name(outcome.state()))
      corrupt(dispatch_id, "its outcome receipt's text no longer matches its row");
    // Also catches an outcome row whose dispatch has no receipt row; the emptiness test comes
    // first because the id can't be read from an empty optional.
    if (!found.receipt || found.receipt->id() != outcome.dispatch_receipt_id())
      corrupt(dispatch_id, "its outcome settles another dispatch receipt than the one held");
    found.outcome.emplace(std::move(outcome));
  }
  return found;
}

}  // namespace

SQLiteProviderDispatchReceiptStore::SQLiteProviderDispatchReceiptStore(std::string database_path,
                                                                       const sqlite::Options& options)
    : db_(std::move(database_path), options) {
  sqlite::ensure_schema(db_, "dispatch_receipts", kDispatchSchemaVersion, kDispatchDdl);
}

ProviderDispatchReceiptPutResult SQLiteProviderDispatchReceiptStore::persist(std::string_view owner_scope,
                                                                             const ProviderDispatchReceipt& receipt) {
  auto result = ProviderDispatchReceiptPutResult::Stored;
  db_.transaction([&](sql::Session& s) {
    auto in_tx = [&s](const Statement& st) { return s.query(st); };
    // With receipt A stored, persisting A again gives AlreadyPresent, and another receipt B for
    // the same dispatch gives Conflict; both return without writing, so A stays. A corrupt outcome
    // row makes this throw too, as held() checks both tables.
    if (auto stored = held(in_tx, owner_scope, receipt.dispatch_id()).receipt) {
      result = stored->id() == receipt.id() ? ProviderDispatchReceiptPutResult::AlreadyPresent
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
  auto stored = held([this](const Statement& s) { return db_.query(s); }, owner_scope, dispatch_id);
  // The order matters: without a receipt the dispatch is Missing, with a receipt alone it is
  // AdmittedPending, and only a settled one has an outcome to take the state from.
  if (!stored.receipt) return ProviderDispatchState::Missing;
  if (!stored.outcome) return ProviderDispatchState::AdmittedPending;
  return stored.outcome->state();
}

ProviderDispatchOutcomePutResult SQLiteProviderDispatchReceiptStore::settle(
    std::string_view owner_scope, const ProviderDispatchOutcomeReceipt& outcome) {
  // Done before the transaction begins, so an exception from it comes before the write lock is
  // taken.
  dispatch_store_rules::check_settling(outcome);
  auto result = ProviderDispatchOutcomePutResult::Stored;
  const std::string scope(owner_scope);
  db_.transaction([&](sql::Session& s) {
    auto in_tx = [&s](const Statement& st) { return s.query(st); };
    auto stored = held(in_tx, owner_scope, outcome.dispatch_id());
    // An empty id tells judge_settle that no such receipt is stored. A result it returns is handed
    // to the caller with nothing written; no result means the outcome may be inserted.
    std::optional<std::string> receipt_id, outcome_id;
    if (stored.receipt) receipt_id = stored.receipt->id();
    if (stored.outcome) outcome_id = stored.outcome->id();
    if (auto refused = dispatch_store_rules::judge_settle(receipt_id, outcome_id, outcome)) {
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
  // Empty both for an unknown dispatch and for one still pending; state() tells the two apart.
  return held([this](const Statement& s) { return db_.query(s); }, owner_scope, dispatch_id).outcome;
}

}  // namespace tarvello::sqlite
