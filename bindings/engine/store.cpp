// Long-term store, validation and topology upgrade.
#include "module/common.h"

#include "bindings/engine/engine_topic.h"
#include "engine/core/graph/compiler.h"
#include "engine/core/graph/in_memory_store.h"
#include "engine/core/graph/store.h"
#include "engine/core/graph/store_item.h"
#include "module/topics.h"

namespace tarvello::pybind {
namespace {

using graph::Namespace;
using graph::StoreItem;
// Unqualified, so that the pure-virtual texts read "Store::put" and so on.
using Store = graph::Store;

// Lets a Python subclass implement the store. It keeps no reference to its
// Python object: each call finds it among pybind11's live instances, and once
// it is gone every operation raises the pure-virtual error. A Python override
// that calls the base method lands on the same error instead of recursing.
class PyStore : public Store {
 public:
  // The override macro takes the GIL, looks up the Python method and converts the arguments, so
  // the engine may call these operations from a thread that does not hold the GIL. An exception
  // raised in Python reaches the C++ caller as py::error_already_set.
  void put(const Namespace& ns, const std::string& key, const json& value) override {
    PYBIND11_OVERRIDE_PURE(void, Store, put, ns, key, value);
  }
  // The Python method answers None for an absent key, which becomes an empty optional. A result
  // that is neither None nor a StoreItem fails the conversion and throws.
  std::optional<StoreItem> get(const Namespace& ns, const std::string& key) override {
    PYBIND11_OVERRIDE_PURE(std::optional<StoreItem>, Store, get, ns, key);
  }
  std::vector<StoreItem> search(const Namespace& ns_prefix, std::int32_t limit) override {
    // The Python store sees the limit as given, but a limit of zero or below
    // yields nothing here as in every other store.
    std::vector<StoreItem> items = search_in_python(ns_prefix, limit);
    // The check comes after the Python call, so the subclass still sees the request: with a limit
    // of 0 and three items returned, the caller gets an empty list. For a positive limit the list
    // is passed on as returned, so keeping to the limit is the subclass's job.
    if (graph::search_limit_admits_nothing(limit)) items.clear();
    return items;
  }
  void delete_item(const Namespace& ns, const std::string& key) override {
    PYBIND11_OVERRIDE_PURE(void, Store, delete_item, ns, key);
  }
  std::vector<Namespace> list_namespaces(const Namespace& prefix) override {
    PYBIND11_OVERRIDE_PURE(std::vector<Namespace>, Store, list_namespaces, prefix);
  }

 private:
  // The override macro returns from the function it stands in. Keeping it in a helper gives
  // control back to search, which can then apply the limit. The name looked up in Python is
  // "search", not the helper's own.
  std::vector<StoreItem> search_in_python(const Namespace& ns_prefix, std::int32_t limit) {
    PYBIND11_OVERRIDE_PURE_NAME(std::vector<StoreItem>, Store, "search", search, ns_prefix, limit);
  }
};

void bind_store_item(py::module_& m) {
  py::class_<StoreItem>(m, "StoreItem",
                        "One item in the Store: its namespace, its key, its value, and when it was written.")
      .def(py::init<>())
      .def_readwrite("ns", &StoreItem::ns, "Hierarchical namespace, e.g. [\"users\", \"u1\", \"prefs\"].")
      .def_readwrite("key", &StoreItem::key)
      .def_property(
          "value", [](const StoreItem& self) { return json_to_python(self.value); },
          [](StoreItem& self, py::handle value) { self.value = python_to_json(value); })
      .def_readwrite("created_at", &StoreItem::created_at, "Unix epoch milliseconds.")
      .def_readwrite("updated_at", &StoreItem::updated_at, "Unix epoch milliseconds.")
      .def("__repr__", [](const StoreItem& self) {
        // A namespace of users, u1 with the key prefs prints as <StoreItem /users/u1/prefs>, and
        // an empty namespace gives <StoreItem /prefs>. Slashes inside a part are not escaped, so
        // the text is for display and cannot be split back into its parts.
        std::string path;
        for (const std::string& part : self.ns) path += "/" + part;
        return "<StoreItem " + path + "/" + self.key + ">";
      });
}

void bind_store(py::module_& m) {
  // The class was registered by declare_store with the same template arguments, and this adds its
  // methods, so declare_store has to run first. init_alias makes each instance a PyStore, because
  // Store itself is abstract and calls from C++ must be routed to Python.
  declared_class<Store, PyStore, std::shared_ptr<Store>>(m, "Store")
      .def(py::init_alias<>())
      .def(
          "put",
          [](Store& self, const Namespace& ns, const std::string& key, py::handle value) {
            // Conversion happens before the virtual call, so a value that cannot become JSON
            // raises without the store being touched.
            self.put(ns, key, python_to_json(value));
          },
          "ns"_a, "key"_a, "value"_a)
      .def("get", &Store::get, "ns"_a, "key"_a)
      .def("search", &Store::search, "ns_prefix"_a, "limit"_a = 100)
      .def("delete_item", &Store::delete_item, "ns"_a, "key"_a)
      .def("list_namespaces", &Store::list_namespaces, "prefix"_a = py::list());
}

void bind_in_memory_store(py::module_& m) {
  using graph::InMemoryStore;
  // Naming Store as the base lets an InMemoryStore be passed wherever a Store is expected, and
  // requires Store to be registered already. There is no trampoline here, so methods overridden in
  // a Python subclass are not seen by C++ callers; subclass Store for that.
  py::class_<InMemoryStore, Store, std::shared_ptr<InMemoryStore>>(
      m, "InMemoryStore", "Reference Store: everything in a process-lifetime map, thread-safe.")
      .def(py::init<>())
      .def(
          "put",
          [](InMemoryStore& self, const Namespace& ns, const std::string& key, py::handle value) {
            self.put(ns, key, python_to_json(value));
          },
          "ns"_a, "key"_a, "value"_a, "Write a value. Overwrites whatever was there.")
      .def(
          "get",
          [](InMemoryStore& self, const Namespace& ns, const std::string& key) -> py::object {
            // The item is moved out of this local optional into a new Python object. Changing that
            // object does not write to the store; a put is needed.
            auto item = self.get(ns, key);
            return item ? py::cast(std::move(*item)) : py::none();
          },
          "ns"_a, "key"_a,
          "Read a value. Returns None when there is nothing there \u2014 absence is an answer, not an error.")
      .def("search", &InMemoryStore::search, "ns_prefix"_a, "limit"_a = 100,
           "Every item whose namespace starts with this prefix. ``search([\"users\"])`` finds everything under "
           "every user.")
      .def("delete_item", &InMemoryStore::delete_item, "ns"_a, "key"_a)
      .def("list_namespaces", &InMemoryStore::list_namespaces, "prefix"_a = py::list(),
           "Namespaces that currently hold at least one item.")
      .def("__len__", &InMemoryStore::size);
}

}  // namespace

void init_store(py::module_& m) {
  m.attr("TOPOLOGY_SCHEMA_VERSION") = graph::kTopologySchemaVersion;
  bind_store_item(m);
  bind_store(m);
  bind_in_memory_store(m);
  bind_validation(m);
}

// Registers the type alone, ahead of its methods. Signatures bound between this call and
// init_store can then show the Python name Store, and a default or base that needs the type finds
// it.
void declare_store(py::module_& m) {
  py::class_<Store, PyStore, std::shared_ptr<Store>>(
      m, "Store",
      "Cross-thread long-term memory, namespaced key/value.\n\nWhere a checkpoint remembers one conversation, a "
      "Store remembers the user across all of them. Install one with ``engine.set_store(store)``; node bodies "
      "then reach it through ``input.ctx.store``.\n\nAbstract \u2014 use InMemoryStore, or subclass this to back "
      "it with a database.");
}

}  // namespace tarvello::pybind
