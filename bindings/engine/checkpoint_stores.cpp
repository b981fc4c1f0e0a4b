// CheckpointStore, its Python subclasses, InMemoryCheckpointStore and the
// durable PostgreSQL and SQLite stores.
#include "module/common.h"

#include "bindings/engine/engine_topic.h"
#include "engine/core/graph/checkpoint_store.h"
#include "engine/postgres/postgres_checkpoint_store.h"
#include "engine/sqlite/sqlite_checkpoint_store.h"

namespace tarvello::pybind {
namespace {

using graph::Checkpoint;
using graph::PendingWrite;
// Unqualified, so that the pure-virtual texts read "CheckpointStore::save".
using CheckpointStore = graph::CheckpointStore;

// Moves a checkpoint into a new Python object. The class's registration is
// looked up once, not on every checkpoint.
struct CheckpointCaster : py::detail::type_caster_base<Checkpoint> {
  static py::object move_out(Checkpoint&& checkpoint) {
    static const py::detail::type_info* const info = py::detail::get_type_info(typeid(Checkpoint), true);
    return py::reinterpret_steal<py::object>(py::detail::type_caster_generic::cast(
        &checkpoint, py::return_value_policy::move, py::handle(), info, make_copy_constructor(&checkpoint),
        make_move_constructor(&checkpoint)));
  }
};

// Lets a Python subclass be the engine's store. Each operation takes the GIL,
// finds the subclass's method and hands it copies of the records. The
// asynchronous forms are the engine's, which forward to these, so a Python
// store is never bypassed.
class PyCheckpointStore : public CheckpointStore {
 public:
  void save(const Checkpoint& checkpoint) override { PYBIND11_OVERRIDE_PURE(void, CheckpointStore, save, checkpoint); }
  // A checkpoint of a run goes to Python as it is, moved, never copied.
  void save_owned(Checkpoint&& checkpoint) override {
    GilHold gil;
    static const py::detail::type_info* const store_type = py::detail::get_type_info(typeid(CheckpointStore), true);
    py::function method = py::detail::get_type_override(static_cast<const CheckpointStore*>(this), store_type, "save");
    if (!method) py::pybind11_fail("Tried to call pure virtual function \"CheckpointStore::save\"");
    method(CheckpointCaster::move_out(std::move(checkpoint)));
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
  std::vector<PendingWrite> get_writes(const std::string& thread_id, const std::string& parent_checkpoint_id) override {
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

  // A Python store keeps no budget banks, so the engine never asks it to;
  // answered without the GIL.
  bool supports_managed_budget() const override { return false; }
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

  // Neither constructor keeps the connection string anywhere Python can see
  // it: it may hold a password.
  py::class_<graph::PostgresCheckpointStore, CheckpointStore, std::shared_ptr<graph::PostgresCheckpointStore>>(
      m, "PostgresCheckpointStore",
      "Durable, multi-process checkpoint store backed by PostgreSQL (libpq). Its schema uses the `tarvello_` table "
      "prefix and mirrors the checkpoint, blob and pending-write table layout of the common agent-graph Postgres "
      "checkpoint savers, so one database can hold both. The constructor opens a fixed-size connection pool eagerly "
      "and runs DDL \u2014 credential or permission errors surface immediately rather than at first save().")
      .def(py::init<const std::string&, std::size_t>(), "conn_str"_a, "pool_size"_a = 8,
           "conn_str is any libpq connection URI (postgresql://app@localhost:5432/appdb).\n"
           "pool_size controls how many libpq backends the store opens; default 8 matches a typical small worker "
           "pool. Set to 1 for embedded / single-thread use to save one PG backend per store.")
      .def_property_readonly("pool_size", &graph::PostgresCheckpointStore::pool_size,
                             "Number of connections in the pool (set at construction).")
      .def_property_readonly("reconnect_count", &graph::PostgresCheckpointStore::reconnect_count,
                             "Cumulative number of pool slots replaced after a broken-connection detection (PG "
                             "restart, pgbouncer idle timeout, network blip). Useful as a Prometheus gauge.");

  py::class_<graph::SqliteCheckpointStore, CheckpointStore, std::shared_ptr<graph::SqliteCheckpointStore>>(
      m, "SqliteCheckpointStore",
      "Durable, single-file checkpoint store backed by SQLite (libsqlite3). State survives across separate processes "
      "that open the same DB path \u2014 a CLI tool can resume a thread_id on the next invocation. Same schema/dedup "
      "as PostgresCheckpointStore under a `tarvello_` prefix; no DB server to provision. The constructor opens the "
      "file (created if missing) and materialises the schema, raising RuntimeError on open or DDL failure rather "
      "than at first save().")
      .def(py::init([](const std::string& db_path) { return std::make_shared<graph::SqliteCheckpointStore>(db_path); }),
           "db_path"_a,
           "db_path is a filesystem path (created if missing) or ':memory:' for an ephemeral per-process store "
           "(tests). Anything sqlite3_open accepts.")
      .def_property_readonly("blob_count", &graph::SqliteCheckpointStore::blob_count,
                             "Number of distinct channel-value blobs currently held. Mirrors InMemory/Postgres "
                             "blob_count() so dedup tests can be written uniformly against the abstract interface.");
}

}  // namespace tarvello::pybind
