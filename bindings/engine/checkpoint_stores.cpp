// CheckpointStore, its Python subclasses, InMemoryCheckpointStore and the
// durable PostgreSQL and SQLite stores.
#include "module/common.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "bindings/engine/engine_topic.h"
#include "engine/core/graph/calling_run.h"
#include "engine/core/graph/checkpoint_store.h"
#include "engine/core/graph/in_memory_checkpoint_store.h"
#include "engine/postgres/pg_pool.h"
#include "engine/postgres/postgres_checkpoint_store.h"
#include "engine/sqlite/sqlite_checkpoint_store.h"
#include "module/interruptible_call.h"

namespace tarvello::pybind {
namespace {

using graph::Checkpoint;
using graph::PendingWrite;
// Unqualified, so that the pure-virtual texts read "CheckpointStore::save".
using CheckpointStore = graph::CheckpointStore;

// Moves a checkpoint into a new Python object, as pybind11's move cast does,
// without its per-call work that cannot apply here: the search for a Python
// object already wrapping the (local, moved-from) source, and the lookup of
// the class's registration by C++ type name. The registration is found once.
struct CheckpointCaster : py::detail::type_caster_base<Checkpoint> {
  static py::object move_out(Checkpoint&& checkpoint) {
    using Holder = std::unique_ptr<Checkpoint>;  // the class's holder
    static const py::detail::type_info* const info = py::detail::get_type_info(typeid(Checkpoint), true);
    auto object = py::reinterpret_steal<py::object>(py::detail::make_new_instance(info->type));
    auto* instance = reinterpret_cast<py::detail::instance*>(object.ptr());
    py::detail::value_and_holder v_h = instance->get_value_and_holder(info);
    v_h.value_ptr() = new Checkpoint(std::move(checkpoint));
    instance->owned = true;
    py::detail::register_instance(instance, v_h.value_ptr(), info);
    v_h.set_instance_registered();
    new (std::addressof(v_h.holder<Holder>())) Holder(v_h.value_ptr<Checkpoint>());
    v_h.set_holder_constructed();
    return object;
  }

  // The checkpoint inside an object move_out made.
  static Checkpoint* value_of(py::handle object) {
    static const py::detail::type_info* const info = py::detail::get_type_info(typeid(Checkpoint), true);
    auto* instance = reinterpret_cast<py::detail::instance*>(object.ptr());
    // The object holds one value (as move_out lays it out): it sits first.
    if (instance->simple_layout) return static_cast<Checkpoint*>(instance->simple_value_holder[0]);
    return instance->get_value_and_holder(info).value_ptr<Checkpoint>();
  }
};

// Lets a Python subclass be the engine's store. Each operation takes the GIL,
// finds the subclass's method and hands it copies of the records. The
// asynchronous forms are the engine's, which forward to these, so a Python
// store is never bypassed.
class PyCheckpointStore : public CheckpointStore {
 public:
  ~PyCheckpointStore() override {
    if (spare_.load() || self_ref_ || known_save_.function)
      with_gil_unless_finalizing([this] {
        Py_XDECREF(spare_.exchange(nullptr));
        Py_CLEAR(self_ref_);
        Py_CLEAR(known_save_.function);
      });
  }

  // What the engine hands a Python store follows the rules of every store:
  // a field one of them could not keep whole is refused before Python sees it.
  void save(const Checkpoint& checkpoint) override {
    graph::check_checkpoint(checkpoint);
    PYBIND11_OVERRIDE_PURE(void, CheckpointStore, save, checkpoint);
  }

  // A checkpoint of a run goes to Python as it is, moved, never copied.
  void save_owned(Checkpoint&& checkpoint) override {
    graph::check_checkpoint(checkpoint);
    Unreferenced unreferenced;
    save_in_python(std::move(checkpoint), unreferenced);
    if (unreferenced.object) keep_as_spare(unreferenced);
  }
  // What a Python store hands back passes the checks the engine's own
  // stores make of what they read: a run never continues from a record that
  // one of them would refuse to load.
  std::optional<Checkpoint> load_latest(const std::string& thread_id) override {
    return checked(python_load_latest(thread_id));
  }
  std::optional<Checkpoint> load_by_id(const std::string& checkpoint_id) override {
    return checked(python_load_by_id(checkpoint_id));
  }
  std::vector<Checkpoint> list(const std::string& thread_id, std::int32_t limit) override {
    std::vector<Checkpoint> listed = python_list(thread_id, limit);
    for (const auto& c : listed) graph::check_loaded_checkpoint(c);
    return listed;
  }
  void delete_thread(const std::string& thread_id) override {
    PYBIND11_OVERRIDE_PURE(void, CheckpointStore, delete_thread, thread_id);
  }

  // Pending writes are optional for a Python store: without the methods,
  // nothing is kept and nothing comes back.
  void put_writes(const std::string& thread_id, const std::string& parent_checkpoint_id,
                  const PendingWrite& write) override {
    graph::check_pending_write(thread_id, parent_checkpoint_id, write);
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

  // A Python store keeps no budget banks (budget_bank() stays the base's
  // null, answered without the GIL), so the engine never asks it to bank.
  bool requires_managed_budget(const std::string& thread_id) override {
    PYBIND11_OVERRIDE(bool, CheckpointStore, requires_managed_budget, thread_id);
  }

 private:
  static std::optional<Checkpoint> checked(std::optional<Checkpoint> loaded) {
    if (loaded) graph::check_loaded_checkpoint(*loaded);
    return loaded;
  }
  std::optional<Checkpoint> python_load_latest(const std::string& thread_id) {
    PYBIND11_OVERRIDE_PURE_NAME(std::optional<Checkpoint>, CheckpointStore, "load_latest", load_latest, thread_id);
  }
  std::optional<Checkpoint> python_load_by_id(const std::string& checkpoint_id) {
    PYBIND11_OVERRIDE_PURE_NAME(std::optional<Checkpoint>, CheckpointStore, "load_by_id", load_by_id, checkpoint_id);
  }
  std::vector<Checkpoint> python_list(const std::string& thread_id, std::int32_t limit) {
    PYBIND11_OVERRIDE_PURE_NAME(std::vector<Checkpoint>, CheckpointStore, "list", list, thread_id, limit);
  }

  // A checkpoint object that nothing but a save holds any more (no
  // reference, no weak reference): Python can never see it again.
  struct Unreferenced {
    PyObject* object = nullptr;  // owned
    Checkpoint* value = nullptr;
  };

  // Calls the subclass's save with the checkpoint in a Python object: the
  // one the last save left unreferenced, else a new one. Fills unreferenced
  // when the object is left so.
  void save_in_python(Checkpoint&& checkpoint, Unreferenced& unreferenced) {
    GilHold gil;
    py::object self;  // set when method is the subclass's function itself, to be called with the store first
    py::object method = save_method(self);
    py::object argument = checkpoint_object(std::move(checkpoint));
    // No tuple; the slot before the arguments lets a bound method put its
    // object there instead of copying them.
    PyObject* args[3] = {nullptr, self.ptr(), argument.ptr()};
    PyObject** first = self ? args + 1 : args + 2;
    const std::size_t count = self ? 2 : 1;
    PyObject* result = unwind_guarded(
        [&] { return PyObject_Vectorcall(method.ptr(), first, count | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr); });
    if (!result) throw py::error_already_set();
    not_awaitable(py::reinterpret_steal<py::object>(result), method);  // an async def save saved nothing
    if (Py_REFCNT(argument.ptr()) == 1 && !reinterpret_cast<py::detail::instance*>(argument.ptr())->weakrefs) {
      unreferenced.value = CheckpointCaster::value_of(argument);
      unreferenced.object = argument.release().ptr();
    }
  }

  // The spare's emptied buffers go back to the caller's checkpoint in the
  // exchange, for the caller's next checkpoint to be written into.
  py::object checkpoint_object(Checkpoint&& checkpoint) {
    PyObject* spare = spare_.exchange(nullptr);
    if (!spare) return CheckpointCaster::move_out(std::move(checkpoint));
    CheckpointCaster::value_of(spare)->swap(checkpoint);
    return py::reinterpret_steal<py::object>(spare);
  }

  // Empties an object no one else can reach, without the GIL (so that it
  // keeps no state alive, and what it held is let go while other threads
  // run Python), and keeps it, with the buffers of its texts and lists, for
  // the next save to fill instead of a new object being made and
  // registered. Should another save have left one meanwhile, this one is
  // dropped.
  void keep_as_spare(const Unreferenced& unreferenced) noexcept {
    unreferenced.value->clear();
    PyObject* none = nullptr;
    if (!spare_.compare_exchange_strong(none, unreferenced.object))
      with_gil_unless_finalizing([object = unreferenced.object] { Py_DECREF(object); });
  }

  // The subclass's save. The usual case, a function defined on the subclass
  // and reached from outside any save of this store, is found by one lookup
  // by a name made once, and is returned unbound with the store's object in
  // `self`: no bound method is made. An attribute of another kind is returned
  // bound, as Python's own lookup gives it. Everything else (no Python
  // object, no override, not callable, a call from within a method named
  // save) takes pybind11's own lookup, with its results and errors.
  py::object save_method(py::object& self) {
    static const py::detail::type_info* const store_type = py::detail::get_type_info(typeid(CheckpointStore), true);
    static PyObject* const name = PyUnicode_InternFromString("save");  // kept for the process's life
    const auto* base = static_cast<const CheckpointStore*>(this);
    if (py::handle object = python_object(base, store_type); object && !called_from_save(name)) {
      if (PyObject* known = known_save_.of(object.ptr())) {
        self = py::reinterpret_borrow<py::object>(object);
        return py::reinterpret_borrow<py::object>(known);
      }
      PyObject* raw = nullptr;
      const bool unbound = _PyObject_GetMethod(object.ptr(), name, &raw) == 1;
      auto found = py::reinterpret_steal<py::object>(raw);
      if (found && unbound) {
        if (PyFunction_Check(found.ptr())) {
          known_save_.remember(object.ptr(), found.ptr());
          self = py::reinterpret_borrow<py::object>(object);
          return found;
        }
        found = py::reinterpret_steal<py::object>(PyObject_GetAttr(object.ptr(), name));
      }
      if (found && PyCallable_Check(found.ptr())) {
        py::handle function = py::detail::get_function(found);
        if (!function || !PyCFunction_Check(function.ptr())) return found;
      }
      PyErr_Clear();
    }
    py::function method = py::detail::get_type_override(base, store_type, "save");
    if (!method) py::pybind11_fail("Tried to call pure virtual function \"CheckpointStore::save\"");
    return method;
  }

  // The Python object of this store, if it has one. Once found it is kept as
  // a weak reference (where its class allows one), so that later saves skip
  // the search of pybind11's registry of objects.
  py::handle python_object(const CheckpointStore* base, const py::detail::type_info* store_type) {
    if (self_ref_) {
      PyObject* object = PyWeakref_GET_OBJECT(self_ref_);
      auto* instance = reinterpret_cast<py::detail::instance*>(object);
      if (object != Py_None && instance->simple_layout && instance->simple_value_holder[0] == base) return object;
      Py_CLEAR(self_ref_);
    }
    py::handle object = py::detail::get_object_handle(base, store_type);
    if (object && PyType_SUPPORTS_WEAKREFS(Py_TYPE(object.ptr())) &&
        reinterpret_cast<py::detail::instance*>(object.ptr())->simple_layout) {
      self_ref_ = PyWeakref_NewRef(object.ptr(), nullptr);
      if (!self_ref_) PyErr_Clear();
    }
    return object;
  }

  // Whether the running Python frame is a function named save.
  static bool called_from_save(PyObject* name) {
    PyFrameObject* frame = PyThreadState_GetFrame(PyThreadState_Get());
    if (!frame) return false;
    PyCodeObject* code = PyFrame_GetCode(frame);
    // A name of another length differs without a comparison of its text.
    const bool same = PyUnicode_GET_LENGTH(code->co_name) == PyUnicode_GET_LENGTH(name) &&
                      PyUnicode_Compare(code->co_name, name) == 0;
    Py_DECREF(code);
    Py_DECREF(frame);
    return same;
  }

  // The subclass's save function as the last lookup found it on the class,
  // with what that answer depends on: the class unchanged since (its version
  // tag, which Python renews whenever the class or a base changes) and the
  // object's own attributes unchanged since (its dictionary's version, which
  // every change of the dictionary renews). While both hold, the lookup
  // would find the same function again, so it is not made. Guarded by the
  // GIL.
  struct KnownSave {
    PyObject* function = nullptr;  // owned
    PyTypeObject* type = nullptr;
    unsigned int type_version = 0;
    PyObject* dict = nullptr;  // compared only; the object's dictionary, or null for none
    std::uint64_t dict_version = 0;

    static PyObject* dict_of(PyObject* object) {
      PyObject** slot = _PyObject_GetDictPtr(object);
      return slot ? *slot : nullptr;
    }

    PyObject* of(PyObject* object) const {
      PyTypeObject* t = Py_TYPE(object);
      if (!function || t != type || !PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG) ||
          t->tp_version_tag != type_version)
        return nullptr;
      PyObject* d = dict_of(object);
      if (d != dict || (d && reinterpret_cast<PyDictObject*>(d)->ma_version_tag != dict_version)) return nullptr;
      return function;
    }

    // After a lookup found `found` on the class of `object`, not in the
    // object's own attributes: the class's lookup must be Python's generic
    // one, and its version tag valid, for the answer to be kept.
    void remember(PyObject* object, PyObject* found) {
      PyTypeObject* t = Py_TYPE(object);
      Py_CLEAR(function);
      if (t->tp_getattro != PyObject_GenericGetAttr || !PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG)) return;
      PyObject* d = dict_of(object);
      if (d && !PyDict_CheckExact(d)) return;
      Py_INCREF(found);
      function = found;
      type = t;
      type_version = t->tp_version_tag;
      dict = d;
      dict_version = d ? reinterpret_cast<PyDictObject*>(d)->ma_version_tag : 0;
    }
  };

  KnownSave known_save_;
  std::atomic<PyObject*> spare_{nullptr};  // an emptied checkpoint object for the next save, owned
  PyObject* self_ref_ = nullptr;           // a weak reference to this store's Python object; guarded by the GIL
};

// A store method for Python: a durable store's call waits without the GIL and
// answers Ctrl-C (its records are read and parsed before the GIL comes back).
template <class R, class... Args>
auto store_method(R (CheckpointStore::*method)(Args...)) {
  return [method](CheckpointStore& self, Args... args) -> R {
    if (!store_waits_outside(&self)) return (self.*method)(std::forward<Args>(args)...);
    // The call may outlive the caller's wait: it keeps copies of the arguments.
    // It is made for the run whose node makes it, if any (a delete_thread of
    // that run's own thread is refused, not waited for).
    auto call = [&self, method, caller = graph::calling_hold(),
                 copies = std::make_tuple(std::decay_t<Args>(args)...)]() mutable {
      graph::CallerScope made_for(caller);
      if constexpr (std::is_void_v<R>) {
        std::apply([&](auto&... a) { (self.*method)(a...); }, copies);
        return true;
      } else {
        return std::apply([&](auto&... a) { return (self.*method)(a...); }, copies);
      }
    };
    if constexpr (std::is_void_v<R>)
      call_interruptibly(std::move(call), keep_python_self(self));
    else
      return call_interruptibly(std::move(call), keep_python_self(self));
  };
}

// A durable store's constructor waits on what is outside the process (the
// PostgreSQL server through its connect timeout, the SQLite file's lock
// through its busy timeout), so it waits as the store's calls do. It works on
// copies of its arguments; a store made after the caller left is let go by
// the thread that made it.
template <class Store, class... Args>
std::shared_ptr<Store> open_store(Args... args) {
  return call_interruptibly([args...] { return std::make_shared<Store>(args...); }, nullptr);
}

}  // namespace

bool store_waits_outside(const graph::CheckpointStore* store) noexcept {
  return store && store->waits_outside_process();
}

void bind_checkpoint_stores(py::module_& m) {
  py::class_<CheckpointStore, PyCheckpointStore, std::shared_ptr<CheckpointStore>>(
      m, "CheckpointStore",
      "Abstract checkpoint persistence interface. Construct a concrete subclass like InMemoryCheckpointStore and "
      "pass it to engine.set_checkpoint_store().")
      // The class itself builds the engine's base store, a subclass the adapter.
      .def(py::init<>())
      .def("save", store_method(&CheckpointStore::save), "checkpoint"_a)
      .def("load_latest", store_method(&CheckpointStore::load_latest), "thread_id"_a)
      .def("load_by_id", store_method(&CheckpointStore::load_by_id), "checkpoint_id"_a)
      .def("list", store_method(&CheckpointStore::list), "thread_id"_a, "limit"_a = 100)
      .def("delete_thread", store_method(&CheckpointStore::delete_thread), "thread_id"_a)
      .def("requires_managed_budget", store_method(&CheckpointStore::requires_managed_budget), "thread_id"_a,
           "Read persisted managed-bank denial obligations; absent support fails explicitly. This does not grant "
           "spending authority.")
      .def("put_writes", store_method(&CheckpointStore::put_writes), "thread_id"_a, "parent_checkpoint_id"_a, "write"_a)
      .def("get_writes", store_method(&CheckpointStore::get_writes), "thread_id"_a, "parent_checkpoint_id"_a)
      .def("clear_writes", store_method(&CheckpointStore::clear_writes), "thread_id"_a, "parent_checkpoint_id"_a);

  py::class_<graph::InMemoryCheckpointStore, CheckpointStore, std::shared_ptr<graph::InMemoryCheckpointStore>>(
      m, "InMemoryCheckpointStore",
      "Process-lifetime checkpoint store. State survives across runs sharing the same engine + thread_id, but is "
      "lost when the engine is destroyed. Pick PostgresCheckpointStore for durable, multi-process state.")
      .def(py::init<>());

  // Neither constructor keeps the connection string anywhere Python can see
  // it: it may hold a password.
  py::class_<postgres::PostgresCheckpointStore, CheckpointStore, std::shared_ptr<postgres::PostgresCheckpointStore>>(
      m, "PostgresCheckpointStore",
      "Durable, multi-process checkpoint store backed by PostgreSQL (libpq). Its schema uses the `tarvello_` table "
      "prefix and mirrors the checkpoint, blob and pending-write table layout of the common agent-graph Postgres "
      "checkpoint savers, so one database can hold both. The constructor opens a fixed-size connection pool eagerly "
      "and runs DDL \u2014 credential or permission errors surface immediately rather than at first save().")
      .def(py::init([](std::string conn_str, std::size_t pool_size) {
             for (const auto& secret : postgres::connection_secrets(conn_str)) register_secret(secret);
             return open_store<postgres::PostgresCheckpointStore>(std::move(conn_str), pool_size);
           }),
           "conn_str"_a, "pool_size"_a = 8,
           "conn_str is any libpq connection URI (postgresql://app@localhost:5432/appdb).\n"
           "pool_size controls how many libpq backends the store opens; default 8 matches a typical small worker "
           "pool. Set to 1 for embedded / single-thread use to save one PG backend per store.")
      .def_property_readonly("pool_size", &postgres::PostgresCheckpointStore::pool_size,
                             "Number of connections in the pool (set at construction).")
      .def_property_readonly("reconnect_count", &postgres::PostgresCheckpointStore::reconnect_count,
                             "Cumulative number of pool slots replaced after a broken-connection detection (PG "
                             "restart, pgbouncer idle timeout, network blip). Useful as a Prometheus gauge.");

  py::class_<sqlite::SqliteCheckpointStore, CheckpointStore, std::shared_ptr<sqlite::SqliteCheckpointStore>>(
      m, "SqliteCheckpointStore",
      "Durable, single-file checkpoint store backed by SQLite (libsqlite3). State survives across separate processes "
      "that open the same DB path \u2014 a CLI tool can resume a thread_id on the next invocation. Same schema/dedup "
      "as PostgresCheckpointStore under a `tarvello_` prefix; no DB server to provision. The constructor opens the "
      "file (created if missing) and materialises the schema, raising RuntimeError on open or DDL failure rather "
      "than at first save().")
      .def(py::init(&open_store<sqlite::SqliteCheckpointStore, std::string>), "db_path"_a,
           "db_path is a filesystem path (created if missing) or ':memory:' for an ephemeral per-process store "
           "(tests). Anything sqlite3_open accepts.")
      .def_property_readonly("blob_count", &sqlite::SqliteCheckpointStore::blob_count,
                             "Number of distinct channel-value blobs currently held. Mirrors InMemory/Postgres "
                             "blob_count() so dedup tests can be written uniformly against the abstract interface.");
}

}  // namespace tarvello::pybind
