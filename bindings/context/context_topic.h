#pragma once
// The steps of init_context, one per group of items, each in the translation
// unit of its group, and the record-pair helpers they share.
//
// Record pairs: a data class (the engine's plain struct, no-argument
// constructor, read-write fields) beside the immutable record (no
// constructor; static create and parse taking positional arguments only;
// read-only properties; id; serialize_canonical()). create copies the data
// object, so later changes to it never reach the record.
#include "module/common.h"
#include "module/record_table_binding.h"

#include <optional>
#include <vector>

namespace tarvello::pybind::context {

void bind_enumerations(py::module_& m);          // the nine enumerations
void bind_history_records(py::module_& m);       // RuntimeHistoryRecordData, RuntimeHistoryRecord
void bind_artifacts_and_epochs(py::module_& m);  // ContextArtifact and ContextEpoch pairs
void bind_assembly_receipts(py::module_& m);     // ContextAssemblyReceipt pair
void bind_context_stores(py::module_& m);        // feed, head, range and the context stores
void bind_transform_receipts(py::module_& m);    // RuntimeContextRequirements, transform pair, validation
void register_budget_blocked(py::module_& m);    // ContextBudgetBlocked and its translator
void bind_dispatch_receipts(py::module_& m);     // dispatch and outcome receipt pairs
void bind_dispatch_stores(py::module_& m);       // the dispatch receipt stores
void bind_turn_assembler(py::module_& m);        // RuntimeTurnAssembler
void bind_runtime_profile(py::module_& m);       // controlled provider, interposition controller, strict profile

// A record taken by value or by reference arrives as a pointer and is read
// through required() (module/arguments.h).
//
// A sequence of records (a list or a tuple, not a str or bytes), copied into
// a new engine sequence in order; a None element fails as a None record does.
template <class T>
std::vector<T> required_all(const std::vector<const T*>& values) {
  std::vector<T> out;
  out.reserve(values.size());
  for (const T* value : values) out.push_back(required(value));
  return out;
}

// JSON fields and fields from a record's table (module/record_table_binding.h).
using pybind::def_json_field;
using pybind::def_optional_json_field;

// The two members every record ends with, bound after its other properties.
template <class Record>
void def_identity(py::class_<Record>& cls) {
  cls.def_property_readonly("id", [](const Record& self) { return self.id(); });
  cls.def("serialize_canonical", [](const Record& self) { return self.serialize_canonical(); });
}

}  // namespace tarvello::pybind::context
