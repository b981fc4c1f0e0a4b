#include "engine/core/context/dispatch_receipts.h"

#include <utility>

#include "engine/core/canonical/canonical_json.h"
#include "engine/core/context/record_checks.h"

namespace tarvello {
namespace {

constexpr std::string_view kDispatch = "provider_dispatch_receipt";
constexpr std::string_view kOutcome = "provider_dispatch_outcome_receipt";
constexpr std::uint64_t kVersion = 1;

}  // namespace

ProviderDispatchReceipt::ProviderDispatchReceipt(ProviderDispatchReceiptData data) : data_(std::move(data)) {
  context_checks::require_text(kDispatch, "dispatch_id", data_.dispatch_id);
  context_checks::require_text(kDispatch, "provider_binding_identity", data_.provider_binding_identity);
  context_checks::require_text(kDispatch, "assembly_receipt_id", data_.assembly_receipt_id);
  context_checks::require_text(kDispatch, "normalized_request_digest", data_.normalized_request_digest);

  json object = canonical::record_header(kDispatch, kVersion);
  object["dispatch_id"] = data_.dispatch_id;
  object["provider_binding_identity"] = data_.provider_binding_identity;
  object["assembly_receipt_id"] = data_.assembly_receipt_id;
  object["normalized_request_digest"] = data_.normalized_request_digest;
  object["model"] = data_.model;
  object["admitted_at_unix_ms"] = data_.admitted_at_unix_ms;
  auto sealed = context_checks::seal(kDispatch, object);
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
  data.dispatch_id = fields.text("dispatch_id");
  data.provider_binding_identity = fields.text("provider_binding_identity");
  data.assembly_receipt_id = fields.text("assembly_receipt_id");
  data.normalized_request_digest = fields.text("normalized_request_digest");
  data.model = fields.text("model");
  data.admitted_at_unix_ms = fields.unsigned_number("admitted_at_unix_ms");
  fields.finish();
  return ProviderDispatchReceipt(std::move(data));
}

ProviderDispatchOutcomeReceipt::ProviderDispatchOutcomeReceipt(ProviderDispatchOutcomeReceiptData data)
    : data_(std::move(data)) {
  context_checks::require_text(kOutcome, "dispatch_id", data_.dispatch_id);
  context_checks::require_text(kOutcome, "dispatch_receipt_id", data_.dispatch_receipt_id);
  canonical::check_enum(data_.state);
  if (data_.state == ProviderDispatchState::Succeeded && !data_.error.empty())
    context_checks::refuse(kOutcome, "a succeeded dispatch carries no error");
  if (data_.state == ProviderDispatchState::Failed && data_.error.empty())
    context_checks::refuse(kOutcome, "a failed dispatch needs its error");

  json object = canonical::record_header(kOutcome, kVersion);
  object["dispatch_id"] = data_.dispatch_id;
  object["dispatch_receipt_id"] = data_.dispatch_receipt_id;
  object["state"] = std::string(canonical::enum_name(data_.state));
  object["response_digest"] = data_.response_digest;
  object["error"] = data_.error;
  auto sealed = context_checks::seal(kOutcome, object);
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
  data.dispatch_id = fields.text("dispatch_id");
  data.dispatch_receipt_id = fields.text("dispatch_receipt_id");
  data.state = fields.enumeration<ProviderDispatchState>("state");
  data.response_digest = fields.text("response_digest");
  data.error = fields.text("error");
  fields.finish();
  return ProviderDispatchOutcomeReceipt(std::move(data));
}

}  // namespace tarvello
