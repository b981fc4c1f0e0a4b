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

// The record's properties are listed by hand here, while the artifact and epoch records take
// theirs from their tables: a new field in the data's table appears on RuntimeHistoryRecordData
// but needs its own line to be readable on RuntimeHistoryRecord.
void bind_history_records(py::module_& m) {
  using Data = RuntimeHistoryRecordData;
  py::class_<Data> data(m, "RuntimeHistoryRecordData");
  data.def(py::init<>());
  def_table_fields(data, canonical::RecordTable<Data>::fields);
  // A view into the data object: changing it changes the data.
  data.def_readwrite("message", &Data::message);

  using Record = RuntimeHistoryRecord;
  py::class_<Record> record(m, "RuntimeHistoryRecord");
  record.def_static("create", [](const Data* d) { return Record::create(required(d)); })
      .def_static(
          "parse",
          // Owned copies of the text and owner id: the GIL is released while
          // the engine reads them, possibly loading from the archive.
          [](std::string stored_bytes, std::shared_ptr<ovra::NativeArchive> archive, std::string owner_id) {
            // Capturing by reference works because without_gil finishes the parse before this
            // call's parameters go away. With archive left out, None arrives as a null shared_ptr.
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
  // Binds serialize_canonical without arguments; the definition below adds a second overload under
  // that name instead of replacing it.
  def_identity(record);
  // pybind11 picks the overload by its arguments: serialize_canonical() takes the one from
  // def_identity, which keeps the GIL, and serialize_canonical(archive, owner_id) takes this one.
  // Neither argument has a default, so passing the archive alone matches neither and raises
  // TypeError.
  record.def(
      "serialize_canonical",
      [](const Record& self, std::shared_ptr<ovra::NativeArchive> archive, std::string owner_id) {
        // The shared_ptr parameter keeps the archive alive while other Python threads run.
        return without_gil([&] { return self.serialize_canonical(archive, owner_id); });
      },
      "archive"_a, "owner_id"_a);
}

void bind_artifacts_and_epochs(py::module_& m) {
  using ArtifactData = ContextArtifactData;
  py::class_<ArtifactData> artifact_data(m, "ContextArtifactData");
  artifact_data.def(py::init<>());
  def_table_fields(artifact_data, canonical::RecordTable<ArtifactData>::fields);
  def_json_field(artifact_data, "content", &ArtifactData::content);

  py::class_<ContextArtifact> artifact(m, "ContextArtifact");
  artifact.def_static("create", [](const ArtifactData* d) { return ContextArtifact::create(required(d)); })
      .def_static("parse", [](std::string text) { return ContextArtifact::parse(text); });
  // content and content_digest are added by hand after the table's properties. content is
  // converted again on each read, so editing a returned dict or list leaves the artifact as it
  // was.
  def_table_properties(artifact, canonical::RecordTable<ArtifactData>::fields);
  artifact.def_property_readonly("content_digest", [](const ContextArtifact& a) { return a.content_digest(); })
      .def_property_readonly("content", [](const ContextArtifact& a) { return json_to_python(a.content()); });
  def_identity(artifact);

  using EpochData = ContextEpochData;
  py::class_<EpochData> epoch_data(m, "ContextEpochData");
  epoch_data.def(py::init<>());
  def_table_fields(epoch_data, canonical::RecordTable<EpochData>::fields);

  py::class_<ContextEpoch> epoch(m, "ContextEpoch");
  epoch.def_static("create", [](const EpochData* d) { return ContextEpoch::create(required(d)); })
      .def_static("parse", [](std::string text) { return ContextEpoch::parse(text); });
  // No property is added by hand for epochs, so a field missing from the table is missing from
  // both epoch classes in Python.
  def_table_properties(epoch, canonical::RecordTable<EpochData>::fields);
  def_identity(epoch);
}

}  // namespace tarvello::pybind::context
