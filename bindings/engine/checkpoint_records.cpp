// Checkpoint records: CheckpointPhase, Checkpoint, PendingWrite.
#include "module/common.h"

#include "bindings/engine/engine_topic.h"
#include "engine/core/graph/checkpoint.h"
#include "engine/core/graph/pending_write.h"

namespace tarvello::pybind {
namespace {

using graph::Checkpoint;
using graph::PendingWrite;

// A JSON field read as a new Python object and assigned through a full conversion.
template <class Record>
void def_json(py::class_<Record>& cls, const char* name, json Record::*field) {
  // Reading gives a detached object, so after write.writes.append(x) the record is unchanged; the
  // edited list has to be assigned back. The member pointer is captured by value, since the
  // lambdas outlive this call.
  cls.def_property(
      name, [field](const Record& self) -> py::object { return json_to_python(self.*field); },
      [field](Record& self, py::object value) { self.*field = python_to_json(value); });
}

}  // namespace

void bind_checkpoint_records(py::module_& m) {
  bind_enum<graph::CheckpointPhase>(m, "CheckpointPhase",
                                    {{"Before", graph::CheckpointPhase::Before},
                                     {"After", graph::CheckpointPhase::After},
                                     {"Completed", graph::CheckpointPhase::Completed},
                                     {"NodeInterrupt", graph::CheckpointPhase::NodeInterrupt},
                                     {"Updated", graph::CheckpointPhase::Updated}});

  // The default unique_ptr holder matters beyond this function: CheckpointCaster in
  // checkpoint_stores.cpp builds a std::unique_ptr<Checkpoint> holder by hand inside instances of
  // this class, so naming another holder here would break it.
  py::class_<Checkpoint> checkpoint(m, "Checkpoint");
  checkpoint.def(py::init<>()).def_readwrite("id", &Checkpoint::id).def_readwrite("thread_id", &Checkpoint::thread_id);
  checkpoint.def_property(
      // A new dict of new objects, converted from the shared values in place.
      "channel_values", [](const Checkpoint& self) { return json_to_python(self.channel_values); },
      [](Checkpoint& self, py::object value) { self.channel_values = python_to_json(value); });
  // The versions are not plain JSON in the record, so they pass through to_json on reading and are
  // converted back from JSON on assignment. Setting a key on the dict that was read changes only
  // that dict.
  checkpoint.def_property(
      "channel_versions", [](const Checkpoint& self) { return json_to_python(self.channel_versions.to_json()); },
      [](Checkpoint& self, py::object value) { self.channel_versions = python_to_json(value); });
  checkpoint.def_readwrite("parent_id", &Checkpoint::parent_id)
      .def_readwrite("current_node", &Checkpoint::current_node)
      .def_readwrite("next_nodes", &Checkpoint::next_nodes)
      .def_readwrite("interrupt_phase", &Checkpoint::interrupt_phase)
      .def_readwrite("barrier_state", &Checkpoint::barrier_state);
  // The same round trip as channel_versions: change the dict that was read, then assign it back
  // whole.
  checkpoint.def_property(
      "metadata", [](const Checkpoint& self) { return json_to_python(self.metadata.to_json()); },
      [](Checkpoint& self, py::object value) { self.metadata = python_to_json(value); });
  checkpoint.def_readwrite("step", &Checkpoint::step)
      .def_readwrite("timestamp", &Checkpoint::timestamp)
      .def_readwrite("schema_version", &Checkpoint::schema_version)
      .def_static("generate_id", &Checkpoint::generate_id);

  // A pending write carries neither a thread id nor a parent checkpoint id among its bound fields;
  // the store's put_writes and get_writes take those as separate arguments.
  py::class_<PendingWrite> pending(m, "PendingWrite");
  pending.def(py::init<>())
      .def_readwrite("task_id", &PendingWrite::task_id)
      .def_readwrite("task_path", &PendingWrite::task_path)
      .def_readwrite("node_name", &PendingWrite::node_name);
  // def_json accepts only members declared as json, so giving one of these fields another type
  // stops the build here instead of changing what Python sees.
  def_json(pending, "writes", &PendingWrite::writes);
  def_json(pending, "command", &PendingWrite::command);
  def_json(pending, "sends", &PendingWrite::sends);
  pending.def_readwrite("step", &PendingWrite::step).def_readwrite("timestamp", &PendingWrite::timestamp);
}

}  // namespace tarvello::pybind
