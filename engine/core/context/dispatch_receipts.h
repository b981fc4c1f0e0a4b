#pragma once
// The journal of one controlled provider dispatch: the dispatch receipt,
// written before the provider is called, names the dispatch, the provider
// binding, the assembly receipt the request was built from, the request's
// digest and the model; the outcome receipt settles it.
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/core/canonical/canonical_json.h"
#include "engine/core/canonical/record_table.h"
#include "engine/core/canonical/record_fields.h"
#include "sdk/core/enums.h"

namespace tarvello {

enum class ProviderDispatchReceiptPutResult : std::uint8_t { Stored, AlreadyPresent, Conflict };

enum class ProviderDispatchOutcomePutResult : std::uint8_t { Stored, AlreadyPresent, Conflict, MissingDispatch };

enum class ProviderDispatchState : std::uint8_t {
  Unavailable,
  Missing,
  AdmittedPending,
  Succeeded,
  Failed,
  ReconciliationRequired,
};

struct ProviderDispatchReceiptData {
  std::string dispatch_id;
  std::string provider_binding_identity;
  std::string assembly_receipt_id;
  std::string normalized_request_digest;
  std::string model;
  // When the dispatch was admitted, in milliseconds since the Unix epoch;
  // zero when the journal does not record it.
  std::uint64_t admitted_at_unix_ms = 0;
};

class ProviderDispatchReceipt {
 public:
  // Refuses a receipt without dispatch_id, provider_binding_identity,
  // assembly_receipt_id or normalized_request_digest, and text that is not
  // UTF-8.
  static ProviderDispatchReceipt create(ProviderDispatchReceiptData data);
  static ProviderDispatchReceipt parse(std::string_view text);

  const std::string& dispatch_id() const { return data_.dispatch_id; }
  const std::string& provider_binding_identity() const { return data_.provider_binding_identity; }
  const std::string& assembly_receipt_id() const { return data_.assembly_receipt_id; }
  const std::string& normalized_request_digest() const { return data_.normalized_request_digest; }
  const std::string& model() const { return data_.model; }
  std::uint64_t admitted_at_unix_ms() const { return data_.admitted_at_unix_ms; }
  const std::string& id() const { return sealed_.id; }
  std::string serialize_canonical() const { return sealed_.canonical; }

 private:
  explicit ProviderDispatchReceipt(ProviderDispatchReceiptData data);

  ProviderDispatchReceiptData data_;
  canonical::Sealed sealed_;
};

struct ProviderDispatchOutcomeReceiptData {
  std::string dispatch_id;
  std::string dispatch_receipt_id;
  ProviderDispatchState state = ProviderDispatchState::ReconciliationRequired;
  std::string response_digest;
  std::string error;
};

class ProviderDispatchOutcomeReceipt {
 public:
  // Refuses a receipt without dispatch_id or dispatch_receipt_id, an
  // out-of-range state, a success that carries an error, a failure without
  // one, and text that is not UTF-8.
  static ProviderDispatchOutcomeReceipt create(ProviderDispatchOutcomeReceiptData data);
  static ProviderDispatchOutcomeReceipt parse(std::string_view text);

  const std::string& dispatch_id() const { return data_.dispatch_id; }
  const std::string& dispatch_receipt_id() const { return data_.dispatch_receipt_id; }
  ProviderDispatchState state() const { return data_.state; }
  const std::string& response_digest() const { return data_.response_digest; }
  const std::string& error() const { return data_.error; }
  const ProviderDispatchOutcomeReceiptData& data() const { return data_; }
  const std::string& id() const { return sealed_.id; }
  std::string serialize_canonical() const { return sealed_.canonical; }

 private:
  explicit ProviderDispatchOutcomeReceipt(ProviderDispatchOutcomeReceiptData data);

  ProviderDispatchOutcomeReceiptData data_;
  canonical::Sealed sealed_;
};

}  // namespace tarvello

OVRA_ENUM_NAMES(tarvello::ProviderDispatchReceiptPutResult, "Stored", "AlreadyPresent", "Conflict")
OVRA_ENUM_NAMES(tarvello::ProviderDispatchOutcomePutResult, "Stored", "AlreadyPresent", "Conflict", "MissingDispatch")
OVRA_ENUM_NAMES(tarvello::ProviderDispatchState, "Unavailable", "Missing", "AdmittedPending", "Succeeded", "Failed",
                "ReconciliationRequired")

namespace tarvello::canonical {

template <>
struct RecordTable<ProviderDispatchReceiptData> {
  using Dispatch = ProviderDispatchReceiptData;
  static constexpr const char* what = "provider_dispatch_receipt";
  static constexpr auto fields =
      std::make_tuple(field("dispatch_id", &Dispatch::dispatch_id),
                      field("provider_binding_identity", &Dispatch::provider_binding_identity),
                      field("assembly_receipt_id", &Dispatch::assembly_receipt_id),
                      field("normalized_request_digest", &Dispatch::normalized_request_digest),
                      field("model", &Dispatch::model), field("admitted_at_unix_ms", &Dispatch::admitted_at_unix_ms));
};

template <>
struct RecordTable<ProviderDispatchOutcomeReceiptData> {
  using Outcome = ProviderDispatchOutcomeReceiptData;
  static constexpr const char* what = "provider_dispatch_outcome_receipt";
  static constexpr auto fields =
      std::make_tuple(field("dispatch_id", &Outcome::dispatch_id),
                      field("dispatch_receipt_id", &Outcome::dispatch_receipt_id), field("state", &Outcome::state),
                      field("response_digest", &Outcome::response_digest), field("error", &Outcome::error));
};

}  // namespace tarvello::canonical
