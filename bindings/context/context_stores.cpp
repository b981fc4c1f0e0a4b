// Context stores: the addressing records, the abstract and durable store
// classes, and the in-memory and SQLite stores.
//
// Two reads may block on storage and run without the GIL. Before releasing
// it they copy the feed, the range and the message id: another Python thread
// may change a ContextStoreFeed's fields or resize a bytearray while the
// engine reads.
#include "module/common.h"

#include <memory>
#include <optional>
#include <string>

#include "bindings/context/context_topic.h"
#include "engine/core/context/context_store.h"
#include "engine/sqlite/sqlite_context_store.h"
#include "module/interruptible_call.h"
#include "sdk/archive/native_archive.h"

namespace tarvello::pybind::context {
namespace {

// The six operations InMemoryContextStore binds again on itself, and the
// first four of ContextStore's own, with the same signatures.
template <class Self, class Cls>
void def_history_writes_and_snapshots(Cls& cls) {
  cls.def("append_history",
          [](Self& self, const ContextStoreFeed* feed, const RuntimeHistoryRecord* record,
             std::optional<std::string> expected_head) {
            return self.append_history(required(feed), required(record), expected_head);
          })
      .def("history_head", [](Self& self, const ContextStoreFeed* feed) { return self.history_head(required(feed)); })
      .def("snapshot_history",
           [](Self& self, const ContextStoreFeed* feed, std::uint64_t from_sequence, std::uint64_t through_sequence) {
             return self.snapshot_history(required(feed), from_sequence, through_sequence);
           })
      .def("hydrate_history",
           [](Self& self, const ContextHistoryRange* range) { return self.hydrate_history(required(range)); });
}

template <class Self, class Cls>
void def_artifacts(Cls& cls) {
  cls.def("put_artifact",
          [](Self& self, std::string owner_id, const ContextArtifact* artifact) {
            return self.put_artifact(owner_id, required(artifact));
          })
      .def("get_artifact", [](Self& self, std::string owner_id, std::string artifact_id) {
        return self.get_artifact(owner_id, artifact_id);
      });
}

// The two reads that release the GIL. A durable store's read may wait on
// another connection's lock, so it waits interruptibly; an in-memory store's
// never waits outside the process.
template <class Fn>
auto read_store(ContextStore& self, Fn fn) {
  if (dynamic_cast<DurableContextStore*>(&self) == nullptr) return without_gil(fn);
  return call_interruptibly(std::move(fn), keep_python_self(self));
}

}  // namespace

void bind_context_stores(py::module_& m) {
  py::class_<ContextStoreFeed>(m, "ContextStoreFeed")
      .def(py::init<>())
      .def(py::init([](std::string owner_id, std::string feed_id) {
             return ContextStoreFeed{std::move(owner_id), std::move(feed_id)};
           }),
           "owner_id"_a, "feed_id"_a)
      .def_readwrite("owner_id", &ContextStoreFeed::owner_id)
      .def_readwrite("feed_id", &ContextStoreFeed::feed_id);

  py::class_<ContextStoreHead>(m, "ContextStoreHead")
      .def(py::init<>())
      .def_readwrite("sequence", &ContextStoreHead::sequence)
      .def_readwrite("record_id", &ContextStoreHead::record_id);

  py::class_<ContextHistoryRange>(m, "ContextHistoryRange")
      .def(py::init<>())
      .def_readwrite("owner_id", &ContextHistoryRange::owner_id)
      .def_readwrite("feed_id", &ContextHistoryRange::feed_id)
      .def_readwrite("from_sequence", &ContextHistoryRange::from_sequence)
      .def_readwrite("through_sequence", &ContextHistoryRange::through_sequence)
      .def_readwrite("digest", &ContextHistoryRange::digest)
      .def_readwrite("artifact_uri", &ContextHistoryRange::artifact_uri);

  py::class_<ContextStore, std::shared_ptr<ContextStore>> store(m, "ContextStore");
  def_history_writes_and_snapshots<ContextStore>(store);
  store
      .def(
          "hydrate_records",
          [](ContextStore& self, const ContextHistoryRange* range) {
            ContextHistoryRange copy = required(range);
            return read_store(self, [&self, copy] { return self.hydrate_records(copy); });
          },
          "range"_a)
      .def(
          "history_record_by_message_id",
          // message_id arrives as an owned string, never a view of the bytes.
          [](ContextStore& self, const ContextStoreFeed* feed, std::string message_id) {
            ContextStoreFeed copy = required(feed);
            return read_store(
                self, [&self, copy, message_id] { return self.history_record_by_message_id(copy, message_id); });
          },
          "feed"_a, "message_id"_a);
  def_artifacts<ContextStore>(store);

  py::class_<DurableContextStore, ContextStore, std::shared_ptr<DurableContextStore>>(m, "DurableContextStore");

  py::class_<InMemoryContextStore, ContextStore, std::shared_ptr<InMemoryContextStore>> in_memory(
      m, "InMemoryContextStore");
  in_memory.def(py::init<>());
  def_history_writes_and_snapshots<InMemoryContextStore>(in_memory);
  def_artifacts<InMemoryContextStore>(in_memory);

  py::class_<sqlite::SQLiteContextStore, DurableContextStore, std::shared_ptr<sqlite::SQLiteContextStore>>(
      m, "SQLiteContextStore")
      .def(py::init([](std::string database_path, std::shared_ptr<ovra::NativeArchive> archive) {
             // Opening may wait on another connection's lock, up to the busy
             // timeout: interruptibly, on copies of the arguments (a store
             // made after the caller left is let go by the thread that made it).
             return call_interruptibly(
                 [path = std::move(database_path), archive = std::move(archive)] {
                   return std::make_shared<sqlite::SQLiteContextStore>(path, archive);
                 },
                 nullptr);
           }),
           "database_path"_a, "archive"_a = py::none());
}

}  // namespace tarvello::pybind::context
