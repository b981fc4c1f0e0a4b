// Context assembly and transform receipts, the turn's context requirements,
// and the transform receipt check. Artifact sequences (a list or a tuple of
// ContextArtifact) become new engine sequences of copies, in order.
#include "module/common.h"

#include <string>
#include <vector>

#include "bindings/context/context_topic.h"
#include "engine/core/context/context_receipts.h"

namespace tarvello::pybind::context {

using Artifacts = std::vector<const ContextArtifact*>;

// Runs after bind_artifacts_and_epochs in init_context, because the signatures below name
// ContextEpoch and ContextArtifact: pybind11 writes a signature's text when the function is
// defined, and a type not yet registered would show there under its C++ name.
void bind_assembly_receipts(py::module_& m) {
  using Data = ContextAssemblyReceiptData;
  py::class_<Data> data(m, "ContextAssemblyReceiptData");
  data.def(py::init<>());
  // The same table gives the receipt its read-only properties below, so a field added to the table
  // reaches both classes.
  def_table_fields(data, canonical::RecordTable<Data>::fields);

  using Receipt = ContextAssemblyReceipt;
  py::class_<Receipt> receipt(m, "ContextAssemblyReceipt");
  receipt
      .def_static("create",
                  [](const Data* d, const ContextEpoch* epoch, const Artifacts& artifacts) {
                    // None for the data, the epoch or a list element fails in required before
                    // create runs. An empty sequence passes through as an empty vector, and [a, b,
                    // a] arrives as three copies: duplicates are kept.
                    return Receipt::create(required(d), required(epoch), required_all(artifacts));
                  })
      .def_static("parse", [](std::string text, const ContextEpoch* epoch, const Artifacts& artifacts) {
        // The text alone is not enough to parse a receipt: the caller supplies the epoch and the
        // artifacts again.
        return Receipt::parse(text, required(epoch), required_all(artifacts));
      });
  def_table_properties(receipt, canonical::RecordTable<Data>::fields);
  def_identity(receipt);
}

void bind_transform_receipts(py::module_& m) {
  py::class_<RuntimeContextRequirements>(m, "RuntimeContextRequirements")
      .def(py::init<>())
      .def_readwrite("required_artifact_ids", &RuntimeContextRequirements::required_artifact_ids)
      .def_readwrite("required_skill_artifact_ids", &RuntimeContextRequirements::required_skill_artifact_ids);

  using Data = ContextTransformReceiptData;
  py::class_<Data> data(m, "ContextTransformReceiptData");
  data.def(py::init<>());
  def_table_fields(data, canonical::RecordTable<Data>::fields);

  using Receipt = ContextTransformReceipt;
  py::class_<Receipt> receipt(m, "ContextTransformReceipt");
  receipt
      .def_static("create",
                  [](const Data* d, const ContextEpoch* epoch, const Artifacts& inputs, const Artifacts& outputs) {
                    // Inputs and outputs have the same type and are taken by position, so swapping
                    // them still converts; keep this order in create, parse and the check below.
                    return Receipt::create(required(d), required(epoch), required_all(inputs), required_all(outputs));
                  })
      .def_static("parse",
                  [](std::string text, const ContextEpoch* epoch, const Artifacts& inputs, const Artifacts& outputs) {
                    return Receipt::parse(text, required(epoch), required_all(inputs), required_all(outputs));
                  });
  def_table_properties(receipt, canonical::RecordTable<Data>::fields);
  def_identity(receipt);

  // The lambda returns nothing, so Python gets None when the check passes and can learn of a
  // failure only through an exception.
  m.def("validate_context_transform_receipt", [](const Receipt* checked, const ContextEpoch* epoch,
                                                 const Artifacts& inputs, const Artifacts& outputs) {
    validate_context_transform_receipt(required(checked), required(epoch), required_all(inputs), required_all(outputs));
  });
}

}  // namespace tarvello::pybind::context
