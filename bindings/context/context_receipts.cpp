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

void bind_assembly_receipts(py::module_& m) {
  using Data = ContextAssemblyReceiptData;
  py::class_<Data>(m, "ContextAssemblyReceiptData")
      .def(py::init<>())
      .def_readwrite("context_epoch_id", &Data::context_epoch_id)
      .def_readwrite("normalized_request_digest", &Data::normalized_request_digest)
      .def_readwrite("message_window_digest", &Data::message_window_digest)
      .def_readwrite("artifact_ids", &Data::artifact_ids)
      .def_readwrite("required_skill_artifact_ids", &Data::required_skill_artifact_ids)
      .def_readwrite("raw_from_sequence", &Data::raw_from_sequence)
      .def_readwrite("raw_through_sequence", &Data::raw_through_sequence)
      .def_readwrite("estimated_input_tokens", &Data::estimated_input_tokens)
      .def_readwrite("mandatory_input_tokens", &Data::mandatory_input_tokens);

  using Receipt = ContextAssemblyReceipt;
  py::class_<Receipt> receipt(m, "ContextAssemblyReceipt");
  receipt
      .def_static("create",
                  [](const Data* d, const ContextEpoch* epoch, const Artifacts& artifacts) {
                    return Receipt::create(required(d), required(epoch), required_all(artifacts));
                  })
      .def_static("parse",
                  [](std::string text, const ContextEpoch* epoch, const Artifacts& artifacts) {
                    return Receipt::parse(text, required(epoch), required_all(artifacts));
                  })
      .def_property_readonly("context_epoch_id", [](const Receipt& r) { return r.context_epoch_id(); })
      .def_property_readonly("normalized_request_digest",
                             [](const Receipt& r) { return r.normalized_request_digest(); })
      .def_property_readonly("message_window_digest", [](const Receipt& r) { return r.message_window_digest(); })
      .def_property_readonly("artifact_ids", [](const Receipt& r) { return r.artifact_ids(); })
      .def_property_readonly("required_skill_artifact_ids",
                             [](const Receipt& r) { return r.required_skill_artifact_ids(); })
      .def_property_readonly("raw_from_sequence", [](const Receipt& r) { return r.raw_from_sequence(); })
      .def_property_readonly("raw_through_sequence", [](const Receipt& r) { return r.raw_through_sequence(); })
      .def_property_readonly("estimated_input_tokens", [](const Receipt& r) { return r.estimated_input_tokens(); })
      .def_property_readonly("mandatory_input_tokens", [](const Receipt& r) { return r.mandatory_input_tokens(); });
  def_identity(receipt);
}

void bind_transform_receipts(py::module_& m) {
  py::class_<RuntimeContextRequirements>(m, "RuntimeContextRequirements")
      .def(py::init<>())
      .def_readwrite("required_artifact_ids", &RuntimeContextRequirements::required_artifact_ids)
      .def_readwrite("required_skill_artifact_ids", &RuntimeContextRequirements::required_skill_artifact_ids);

  using Data = ContextTransformReceiptData;
  py::class_<Data>(m, "ContextTransformReceiptData")
      .def(py::init<>())
      .def_readwrite("source_context_epoch_id", &Data::source_context_epoch_id)
      .def_readwrite("transformer_identity", &Data::transformer_identity)
      .def_readwrite("input_artifact_ids", &Data::input_artifact_ids)
      .def_readwrite("output_artifact_ids", &Data::output_artifact_ids)
      .def_readwrite("preserved_required_artifact_ids", &Data::preserved_required_artifact_ids);

  using Receipt = ContextTransformReceipt;
  py::class_<Receipt> receipt(m, "ContextTransformReceipt");
  receipt
      .def_static("create",
                  [](const Data* d, const ContextEpoch* epoch, const Artifacts& inputs, const Artifacts& outputs) {
                    return Receipt::create(required(d), required(epoch), required_all(inputs), required_all(outputs));
                  })
      .def_static("parse",
                  [](std::string text, const ContextEpoch* epoch, const Artifacts& inputs, const Artifacts& outputs) {
                    return Receipt::parse(text, required(epoch), required_all(inputs), required_all(outputs));
                  })
      .def_property_readonly("source_context_epoch_id", [](const Receipt& r) { return r.source_context_epoch_id(); })
      .def_property_readonly("transformer_identity", [](const Receipt& r) { return r.transformer_identity(); })
      .def_property_readonly("input_artifact_ids", [](const Receipt& r) { return r.input_artifact_ids(); })
      .def_property_readonly("output_artifact_ids", [](const Receipt& r) { return r.output_artifact_ids(); })
      .def_property_readonly("preserved_required_artifact_ids",
                             [](const Receipt& r) { return r.preserved_required_artifact_ids(); });
  def_identity(receipt);

  m.def("validate_context_transform_receipt", [](const Receipt* checked, const ContextEpoch* epoch,
                                                 const Artifacts& inputs, const Artifacts& outputs) {
    validate_context_transform_receipt(required(checked), required(epoch), required_all(inputs), required_all(outputs));
  });
}

}  // namespace tarvello::pybind::context
