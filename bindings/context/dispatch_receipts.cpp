// Provider dispatch receipts and their outcome receipts.
#include "module/common.h"

#include <string>

#include "bindings/context/context_topic.h"
#include "engine/core/context/dispatch_receipts.h"

namespace tarvello::pybind::context {

// The two pairs are bound differently: the dispatch fields are listed by hand, so a new one stays
// hidden from Python until it gets a line here, while the outcome fields follow their table.
void bind_dispatch_receipts(py::module_& m) {
  using Data = ProviderDispatchReceiptData;
  // admitted_at_unix_ms stays engine-side: a data object made here hands the
  // engine its default.
  py::class_<Data>(m, "ProviderDispatchReceiptData")
      .def(py::init<>())
      .def_readwrite("dispatch_id", &Data::dispatch_id)
      .def_readwrite("provider_binding_identity", &Data::provider_binding_identity)
      .def_readwrite("assembly_receipt_id", &Data::assembly_receipt_id)
      .def_readwrite("normalized_request_digest", &Data::normalized_request_digest)
      .def_readwrite("model", &Data::model);

  using Receipt = ProviderDispatchReceipt;
  py::class_<Receipt> receipt(m, "ProviderDispatchReceipt");
  // Of the five fields set on the data object, only dispatch_id gets a property on the receipt.
  // create and parse take no epoch or artifacts; the data names its assembly receipt through
  // assembly_receipt_id.
  receipt.def_static("create", [](const Data* d) { return Receipt::create(required(d)); })
      .def_static("parse", [](std::string text) { return Receipt::parse(text); })
      .def_property_readonly("dispatch_id", [](const Receipt& r) { return r.dispatch_id(); });
  def_identity(receipt);

  using OutcomeData = ProviderDispatchOutcomeReceiptData;
  py::class_<OutcomeData> outcome_data(m, "ProviderDispatchOutcomeReceiptData");
  outcome_data.def(py::init<>());
  def_table_fields(outcome_data, canonical::RecordTable<OutcomeData>::fields);

  using Outcome = ProviderDispatchOutcomeReceipt;
  py::class_<Outcome> outcome(m, "ProviderDispatchOutcomeReceipt");
  outcome.def_static("create", [](const OutcomeData* d) { return Outcome::create(required(d)); })
      .def_static("parse", [](std::string text) { return Outcome::parse(text); });
  // Uses the table that filled the outcome data class, so one table change reaches both outcome
  // classes.
  def_table_properties(outcome, canonical::RecordTable<OutcomeData>::fields);
  def_identity(outcome);
}

}  // namespace tarvello::pybind::context
