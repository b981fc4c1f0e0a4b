#pragma once
// Dispatch and outcome receipts in one SQLite file, shared by every process
// that opens it (docs/context-stores.md). Settling reads the dispatch
// and writes its outcome in one immediate transaction.
#include <string>

#include "engine/core/context/dispatch_receipt_store.h"
#include "engine/sqlite/sqlite_database.h"

namespace tarvello::sqlite {

class SQLiteProviderDispatchReceiptStore : public DurableProviderDispatchReceiptStore {
 public:
  explicit SQLiteProviderDispatchReceiptStore(std::string database_path, const sqlite::Options& options = {});

  ProviderDispatchReceiptPutResult persist(const ProviderDispatchReceipt& receipt) override {
    return persist(std::string_view{}, receipt);
  }
  ProviderDispatchReceiptPutResult persist(std::string_view owner_scope,
                                           const ProviderDispatchReceipt& receipt) override;
  ProviderDispatchState state(std::string_view dispatch_id) const override {
    return state(std::string_view{}, dispatch_id);
  }
  ProviderDispatchState state(std::string_view owner_scope, std::string_view dispatch_id) const override;
  ProviderDispatchOutcomePutResult settle(std::string_view owner_scope,
                                          const ProviderDispatchOutcomeReceipt& outcome) override;
  std::optional<ProviderDispatchOutcomeReceipt> outcome(std::string_view owner_scope,
                                                        std::string_view dispatch_id) override;

 private:
  // Mutable: state() is a read, but the connection's lock and statement cache
  // change with every query.
  mutable sqlite::Database db_;
};

}  // namespace tarvello::sqlite
