// Runtime history records, context artifacts and context epochs.
#include "module/common.h"

#include <memory>
#include <string>

#include "bindings/context/context_topic.h"
#include "engine/core/context/context_artifact.h"
#include "engine/core/context/context_epoch.h"
#include "engine/core/context/runtime_history_record.h"
#include "sdk/archive/native_archive.h"

namespace tarvello::pybind::context {

void bind_history_records(py::module_& m) {
  using Data = RuntimeHistoryRecordData;
  py::class_<Data> data(m, "RuntimeHistoryRecordData");
  data.def(py::init<>())
      .def_readwrite("feed_id", &Data::feed_id)
      .def_readwrite("sequence", &Data::sequence)
      .def_readwrite("message_id", &Data::message_id)
      .def_readwrite("trust", &Data::trust)
      // A view into the data object: changing it changes the data.
      .def_readwrite("message", &Data::message);
  def_optional_json_field(data, "source_payload", &Data::source_payload);
  data.def_readwrite("source_media_type", &Data::source_media_type)
      .def_readwrite("predecessor_id", &Data::predecessor_id);

  using Record = RuntimeHistoryRecord;
  py::class_<Record> record(m, "RuntimeHistoryRecord");
  record.def_static("create", [](const Data* d) { return Record::create(required(d)); })
      .def_static(
          "parse",
          // Owned copies of the text and owner id: the GIL is released while
          // the engine reads them, possibly loading from the archive.
          [](std::string stored_bytes, std::shared_ptr<ovra::NativeArchive> archive, std::string owner_id) {
            return without_gil([&] { return Record::parse(stored_bytes, archive, owner_id); });
          },
          "stored_bytes"_a, "archive"_a = py::none(), "owner_id"_a = "")
      .def_property_readonly("feed_id", [](const Record& r) { return r.feed_id(); })
      .def_property_readonly("sequence", [](const Record& r) { return r.sequence(); })
      .def_property_readonly("message_id", [](const Record& r) { return r.message_id(); })
      .def_property_readonly("trust", [](const Record& r) { return r.trust(); })
      // A new ProviderMessage holding a copy on every read.
      .def_property_readonly("message", [](const Record& r) { return r.message(); })
      .def_property_readonly("predecessor_id", [](const Record& r) { return r.predecessor_id(); });
  def_identity(record);
  record.def(
      "serialize_canonical",
      [](const Record& self, std::shared_ptr<ovra::NativeArchive> archive, std::string owner_id) {
        return without_gil([&] { return self.serialize_canonical(archive, owner_id); });
      },
      "archive"_a, "owner_id"_a);
}

void bind_artifacts_and_epochs(py::module_& m) {
  using ArtifactData = ContextArtifactData;
  py::class_<ArtifactData> artifact_data(m, "ContextArtifactData");
  artifact_data.def(py::init<>())
      .def_readwrite("kind", &ArtifactData::kind)
      .def_readwrite("producer_id", &ArtifactData::producer_id)
      .def_readwrite("source_digest", &ArtifactData::source_digest)
      .def_readwrite("source_feed_id", &ArtifactData::source_feed_id)
      .def_readwrite("covers_from_sequence", &ArtifactData::covers_from_sequence)
      .def_readwrite("covers_through_sequence", &ArtifactData::covers_through_sequence)
      .def_readwrite("media_type", &ArtifactData::media_type)
      .def_readwrite("placement", &ArtifactData::placement)
      .def_readwrite("priority", &ArtifactData::priority)
      .def_readwrite("required", &ArtifactData::required);
  def_json_field(artifact_data, "content", &ArtifactData::content);

  py::class_<ContextArtifact> artifact(m, "ContextArtifact");
  artifact.def_static("create", [](const ArtifactData* d) { return ContextArtifact::create(required(d)); })
      .def_static("parse", [](std::string text) { return ContextArtifact::parse(text); })
      .def_property_readonly("kind", [](const ContextArtifact& a) { return a.kind(); })
      .def_property_readonly("producer_id", [](const ContextArtifact& a) { return a.producer_id(); })
      .def_property_readonly("source_digest", [](const ContextArtifact& a) { return a.source_digest(); })
      .def_property_readonly("source_feed_id", [](const ContextArtifact& a) { return a.source_feed_id(); })
      .def_property_readonly("covers_from_sequence", [](const ContextArtifact& a) { return a.covers_from_sequence(); })
      .def_property_readonly("covers_through_sequence",
                             [](const ContextArtifact& a) { return a.covers_through_sequence(); })
      .def_property_readonly("media_type", [](const ContextArtifact& a) { return a.media_type(); })
      .def_property_readonly("placement", [](const ContextArtifact& a) { return a.placement(); })
      .def_property_readonly("priority", [](const ContextArtifact& a) { return a.priority(); })
      .def_property_readonly("required", [](const ContextArtifact& a) { return a.required(); })
      .def_property_readonly("content_digest", [](const ContextArtifact& a) { return a.content_digest(); })
      .def_property_readonly("content", [](const ContextArtifact& a) { return json_to_python(a.content()); });
  def_identity(artifact);

  using EpochData = ContextEpochData;
  py::class_<EpochData>(m, "ContextEpochData")
      .def(py::init<>())
      .def_readwrite("run_id", &EpochData::run_id)
      .def_readwrite("sequence", &EpochData::sequence)
      .def_readwrite("predecessor_id", &EpochData::predecessor_id)
      .def_readwrite("feed_id", &EpochData::feed_id)
      .def_readwrite("raw_from_sequence", &EpochData::raw_from_sequence)
      .def_readwrite("raw_through_sequence", &EpochData::raw_through_sequence)
      .def_readwrite("raw_window_digest", &EpochData::raw_window_digest)
      .def_readwrite("artifact_ids", &EpochData::artifact_ids)
      .def_readwrite("guarantee_profile", &EpochData::guarantee_profile);

  py::class_<ContextEpoch> epoch(m, "ContextEpoch");
  epoch.def_static("create", [](const EpochData* d) { return ContextEpoch::create(required(d)); })
      .def_static("parse", [](std::string text) { return ContextEpoch::parse(text); })
      .def_property_readonly("run_id", [](const ContextEpoch& e) { return e.run_id(); })
      .def_property_readonly("sequence", [](const ContextEpoch& e) { return e.sequence(); })
      .def_property_readonly("predecessor_id", [](const ContextEpoch& e) { return e.predecessor_id(); })
      .def_property_readonly("feed_id", [](const ContextEpoch& e) { return e.feed_id(); })
      .def_property_readonly("raw_from_sequence", [](const ContextEpoch& e) { return e.raw_from_sequence(); })
      .def_property_readonly("raw_through_sequence", [](const ContextEpoch& e) { return e.raw_through_sequence(); })
      .def_property_readonly("raw_window_digest", [](const ContextEpoch& e) { return e.raw_window_digest(); })
      .def_property_readonly("artifact_ids", [](const ContextEpoch& e) { return e.artifact_ids(); })
      .def_property_readonly("guarantee_profile", [](const ContextEpoch& e) { return e.guarantee_profile(); });
  def_identity(epoch);
}

}  // namespace tarvello::pybind::context
