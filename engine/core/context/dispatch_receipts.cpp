/*
 * Builds the two receipts so that checking comes before sealing. For both kinds, create and parse
 * end in the private constructor, which takes over the data, checks it and seals it last, so the
 * id and canonical text describe the data as accepted. An outcome points back to its dispatch
 * through dispatch_receipt_id, which must not be empty here; comparing it with a receipt actually
 * held is left to the store's settle.
 */
#include "engine/core/context/dispatch_receipts.h"

#include <utility>

#include "engine/core/canonical/canonical_json.h"
#include "engine/core/canonical/record_table.h"
#include "engine/core/canonical/record_checks.h"

namespace tarvello {
namespace {

constexpr std::string_view kDispatch = canonical::RecordTable<ProviderDispatchReceiptData>::what;
constexpr std::string_view kOutcome = canonical::RecordTable<ProviderDispatchOutcomeReceiptData>::what;
// Shared by both receipt kinds, so changing it affects how dispatch and outcome receipts alike are
// sealed and parsed.
constexpr std::uint64_t kDispatchVersion = 1;

constexpr const auto& kDispatchFields = canonical::RecordTable<ProviderDispatchReceiptData>::fields;

constexpr const auto& kOutcomeFields = canonical::RecordTable<ProviderDispatchOutcomeReceiptData>::fields;

}  // namespace

ProviderDispatchReceipt::ProviderDispatchReceipt(ProviderDispatchReceiptData data) : data_(std::move(data)) {
  canonical::require_text(kDispatch, "dispatch_id", data_.dispatch_id);
  canonical::require_text(kDispatch, "provider_binding_identity", data_.provider_binding_identity);
  canonical::require_text(kDispatch, "assembly_receipt_id", data_.assembly_receipt_id);
  canonical::require_text(kDispatch, "normalized_request_digest", data_.normalized_request_digest);

  sealed_ = canonical::seal(kDispatch, kDispatchVersion, data_, kDispatchFields);
}

ProviderDispatchReceipt ProviderDispatchReceipt::create(ProviderDispatchReceiptData data) {
  return ProviderDispatchReceipt(std::move(data));
}

// The text carries no id among its fields: the constructor derives it again from the parsed
// values.
ProviderDispatchReceipt ProviderDispatchReceipt::parse(std::string_view text) {
  return ProviderDispatchReceipt(
      canonical::parse<ProviderDispatchReceiptData>(text, kDispatch, kDispatchVersion, kDispatchFields));
}

ProviderDispatchOutcomeReceipt::ProviderDispatchOutcomeReceipt(ProviderDispatchOutcomeReceiptData data)
    : data_(std::move(data)) {
  canonical::require_text(kOutcome, "dispatch_id", data_.dispatch_id);
  canonical::require_text(kOutcome, "dispatch_receipt_id", data_.dispatch_receipt_id);
  // Must precede the two state tests: an out-of-range value equals neither Succeeded nor Failed
  // and would pass both.
  canonical::check_enum(data_.state);
  // Succeeded with error "timeout" is refused, and so is Failed with an empty error.
  // ReconciliationRequired passes with or without one.
  if (data_.state == ProviderDispatchState::Succeeded && !data_.error.empty())
    canonical::refuse(kOutcome, "a succeeded dispatch carries no error");
  if (data_.state == ProviderDispatchState::Failed && data_.error.empty())
    canonical::refuse(kOutcome, "a failed dispatch needs its error");

  sealed_ = canonical::seal(kOutcome, kDispatchVersion, data_, kOutcomeFields);
}

ProviderDispatchOutcomeReceipt ProviderDispatchOutcomeReceipt::create(ProviderDispatchOutcomeReceiptData data) {
  return ProviderDispatchOutcomeReceipt(std::move(data));
}

ProviderDispatchOutcomeReceipt ProviderDispatchOutcomeReceipt::parse(std::string_view text) {
  return ProviderDispatchOutcomeReceipt(
      canonical::parse<ProviderDispatchOutcomeReceiptData>(text, kOutcome, kDispatchVersion, kOutcomeFields));
}

}  // namespace tarvello
