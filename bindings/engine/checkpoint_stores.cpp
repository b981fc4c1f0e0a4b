// CheckpointStore, its Python subclasses, InMemoryCheckpointStore.
#include "module/common.h"

#include "bindings/engine/engine_topic.h"
#include "engine/core/graph/checkpoint_store.h"

namespace tarvello::pybind {
namespace {

using graph::Checkpoint;
using graph::PendingWrite;
// Unqualified, so that the pure-virtual texts read "CheckpointStore::save".
using CheckpointStore = graph::CheckpointStore;

// Lets a Python subclass be the engine's store. Each operation takes the GIL,
// finds the subclass's method and hands it copies of the records. The
// asynchronous forms are the engine's, which forward to these, so a Python
// store is never bypassed.
class PyCheckpointStore : public CheckpointStore {
 public:
  void save(const Checkpoint& checkpoint) override {
    PYBIND11_OVERRIDE_PURE(void, CheckpointStore, save, checkpoint);
  }
  std::optional<Checkpoint> load_latest(const std::string& thread_id) override {
    PYBIND11_OVERRIDE_PURE(std::optional<Checkpoint>, CheckpointStore, load_latest, thread_id);
  }
  std::optional<Checkpoint> load_by_id(const std::string& checkpoint_id) override {
    PYBIND11_OVERRIDE_PURE(std::optional<Checkpoint>, CheckpointStore, load_by_id, checkpoint_id);
  }
  std::vector<Checkpoint> list(const std::string& thread_id, std::int32_t limit) override {
    PYBIND11_OVERRIDE_PURE(std::vector<Checkpoint>, CheckpointStore, list, thread_id, limit);
  }
  void delete_thread(const std::string& thread_id) override {
    PYBIND11_OVERRIDE_PURE(void, CheckpointStore, delete_thread, thread_id);
  }

  // Pending writes are optional for a Python store: without the methods,
  // nothing is kept and nothing comes back.
  void put_writes(const std::string& thread_id, const std::string& parent_checkpoint_id,
                  const PendingWrite& write) override {
    GilHold gil;
    if (py::function method = py::get_override(static_cast<const CheckpointStore*>(this), "put_writes"))
      method(thread_id, parent_checkpoint_id, write);
  }
  std::vector<PendingWrite> get_writes(const std::string& thread_id,
                                       const std::string& parent_checkpoint_id) override {
    GilHold gil;
    if (py::function method = py::get_override(static_cast<const CheckpointStore*>(this), "get_writes"))
      return method(thread_id, parent_checkpoint_id).cast<std::vector<PendingWrite>>();
    return {};
  }
  void clear_writes(const std::string& thread_id, const std::string& parent_checkpoint_id) override {
    GilHold gil;
    if (py::function method = py::get_override(static_cast<const CheckpointStore*>(this), "clear_writes"))
      method(thread_id, parent_checkpoint_id);
  }

  bool requires_managed_budget(const std::string& thread_id) override {
    PYBIND11_OVERRIDE(bool, CheckpointStore, requires_managed_budget, thread_id);
  }
};

}  // namespace

void bind_checkpoint_stores(py::module_& m) {
  py::class_<CheckpointStore, PyCheckpointStore, std::shared_ptr<CheckpointStore>>(
      m, "CheckpointStore",
      "Abstract checkpoint persistence interface. Construct a concrete subclass like InMemoryCheckpointStore and "
      "pass it to engine.set_checkpoint_store().")
      // The class itself builds the engine's base store, a subclass the adapter.
      .def(py::init<>())
      .def("save", &CheckpointStore::save, "checkpoint"_a)
      .def("load_latest", &CheckpointStore::load_latest, "thread_id"_a)
      .def("load_by_id", &CheckpointStore::load_by_id, "checkpoint_id"_a)
      .def("list", &CheckpointStore::list, "thread_id"_a, "limit"_a = 100)
      .def("delete_thread", &CheckpointStore::delete_thread, "thread_id"_a)
      .def("requires_managed_budget", &CheckpointStore::requires_managed_budget, "thread_id"_a,
           "Read persisted managed-bank denial obligations; absent support fails explicitly. This does not grant "
           "spending authority.")
      .def("put_writes", &CheckpointStore::put_writes, "thread_id"_a, "parent_checkpoint_id"_a, "write"_a)
      .def("get_writes", &CheckpointStore::get_writes, "thread_id"_a, "parent_checkpoint_id"_a)
      .def("clear_writes", &CheckpointStore::clear_writes, "thread_id"_a, "parent_checkpoint_id"_a);

  py::class_<graph::InMemoryCheckpointStore, CheckpointStore, std::shared_ptr<graph::InMemoryCheckpointStore>>(
      m, "InMemoryCheckpointStore",
      "Process-lifetime checkpoint store. State survives across runs sharing the same engine + thread_id, but is "
      "lost when the engine is destroyed. Pick PostgresCheckpointStore for durable, multi-process state.")
      .def(py::init<>());
}

}  // namespace tarvello::pybind
