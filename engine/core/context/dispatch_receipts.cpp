#include "engine/core/context/dispatch_receipts.h"

#include <utility>

#include "engine/core/canonical/canonical_json.h"
#include "engine/core/canonical/record_checks.h"
#include "engine/core/canonical/record_table.h"

namespace tarvello {
namespace {

constexpr std::string_view kDispatch = "provider_dispatch_receipt";
constexpr std::string_view kOutcome = "provider_dispatch_outcome_receipt";
constexpr std::uint64_t kVersion = 1;

using Dispatch = ProviderDispatchReceiptData;
constexpr auto kDispatchFields =
    std::make_tuple(canonical::field("dispatch_id", &Dispatch::dispatch_id),
                    canonical::field("provider_binding_identity", &Dispatch::provider_binding_identity),
                    canonical::field("assembly_receipt_id", &Dispatch::assembly_receipt_id),
                    canonical::field("normalized_request_digest", &Dispatch::normalized_request_digest),
                    canonical::field("model", &Dispatch::model),
                    canonical::field("admitted_at_unix_ms", &Dispatch::admitted_at_unix_ms));

using Outcome = ProviderDispatchOutcomeReceiptData;
constexpr auto kOutcomeFields = std::make_tuple(
    canonical::field("dispatch_id", &Outcome::dispatch_id),
    canonical::field("dispatch_receipt_id", &Outcome::dispatch_receipt_id), canonical::field("state", &Outcome::state),
    canonical::field("response_digest", &Outcome::response_digest), canonical::field("error", &Outcome::error));

}  // namespace

ProviderDispatchReceipt::ProviderDispatchReceipt(ProviderDispatchReceiptData data) : data_(std::move(data)) {
  canonical::require_text(kDispatch, "dispatch_id", data_.dispatch_id);
  canonical::require_text(kDispatch, "provider_binding_identity", data_.provider_binding_identity);
  canonical::require_text(kDispatch, "assembly_receipt_id", data_.assembly_receipt_id);
  canonical::require_text(kDispatch, "normalized_request_digest", data_.normalized_request_digest);

  json object = canonical::record_header(kDispatch, kVersion);
  canonical::write_fields(object, data_, kDispatchFields);
  auto sealed = canonical::seal(kDispatch, object);
  canonical_ = std::move(sealed.canonical);
  id_ = std::move(sealed.id);
}

ProviderDispatchReceipt ProviderDispatchReceipt::create(ProviderDispatchReceiptData data) {
  return ProviderDispatchReceipt(std::move(data));
}

ProviderDispatchReceipt ProviderDispatchReceipt::parse(std::string_view text) {
  json object = canonical::read(text);
  canonical::FieldReader fields(object, kDispatch, kVersion);
  ProviderDispatchReceiptData data;
  canonical::read_fields(fields, data, kDispatchFields);
  fields.finish();
  return ProviderDispatchReceipt(std::move(data));
}

ProviderDispatchOutcomeReceipt::ProviderDispatchOutcomeReceipt(ProviderDispatchOutcomeReceiptData data)
    : data_(std::move(data)) {
  canonical::require_text(kOutcome, "dispatch_id", data_.dispatch_id);
  canonical::require_text(kOutcome, "dispatch_receipt_id", data_.dispatch_receipt_id);
  canonical::check_enum(data_.state);
  if (data_.state == ProviderDispatchState::Succeeded && !data_.error.empty())
    canonical::refuse(kOutcome, "a succeeded dispatch carries no error");
  if (data_.state == ProviderDispatchState::Failed && data_.error.empty())
    canonical::refuse(kOutcome, "a failed dispatch needs its error");

  json object = canonical::record_header(kOutcome, kVersion);
  canonical::write_fields(object, data_, kOutcomeFields);
  auto sealed = canonical::seal(kOutcome, object);
  canonical_ = std::move(sealed.canonical);
  id_ = std::move(sealed.id);
}

ProviderDispatchOutcomeReceipt ProviderDispatchOutcomeReceipt::create(ProviderDispatchOutcomeReceiptData data) {
  return ProviderDispatchOutcomeReceipt(std::move(data));
}

ProviderDispatchOutcomeReceipt ProviderDispatchOutcomeReceipt::parse(std::string_view text) {
  json object = canonical::read(text);
  canonical::FieldReader fields(object, kOutcome, kVersion);
  ProviderDispatchOutcomeReceiptData data;
  canonical::read_fields(fields, data, kOutcomeFields);
  fields.finish();
  return ProviderDispatchOutcomeReceipt(std::move(data));
}

}  // namespace tarvello
