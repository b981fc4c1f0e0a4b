// Dispatch receipt stores: the abstract and durable classes, the adapter
// through which the engine calls a store written in Python, and the
// in-memory and SQLite stores. Every call here keeps the GIL.
//
// A Python store handed to any engine object crosses leased (module/common.h),
// so the engine never calls a store whose Python object is gone.
#include "module/common.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bindings/context/context_topic.h"
#include "engine/core/context/dispatch_receipt_store.h"
#include "engine/sqlite/sqlite_dispatch_receipt_store.h"

namespace tarvello::pybind::context {
namespace {

// Unqualified, so that the pure-virtual texts read
// "DurableProviderDispatchReceiptStore::persist".
using DurableProviderDispatchReceiptStore = tarvello::DurableProviderDispatchReceiptStore;
using Receipt = ProviderDispatchReceipt;
using Outcome = ProviderDispatchOutcomeReceipt;

// Forwards persist, settle and outcome to the Python subclass's methods; the
// engine's state stays Unavailable for a store written in Python.
class PyDurableProviderDispatchReceiptStore : public DurableProviderDispatchReceiptStore {
 public:
  using ProviderDispatchReceiptStore::persist;

  ProviderDispatchReceiptPutResult persist(const Receipt& receipt) override {
    GilHold gil;
    return result_of<ProviderDispatchReceiptPutResult>(override_of("persist")(receipt));
  }
  ProviderDispatchOutcomePutResult settle(std::string_view owner_scope, const Outcome& outcome) override {
    GilHold gil;
    return result_of<ProviderDispatchOutcomePutResult>(override_of("settle")(owner_scope, outcome));
  }
  // The answer is checked against the dispatch asked about before the engine
  // sees it: a Python store returning another dispatch's outcome would
  // otherwise settle the wrong call.
  std::optional<Outcome> outcome(std::string_view owner_scope, std::string_view dispatch_id) override {
    std::optional<Outcome> answer;
    {
      GilHold gil;
      answer = result_of<std::optional<Outcome>>(override_of("outcome")(owner_scope, dispatch_id));
    }
    if (answer) dispatch_store_rules::check_answers_for(*answer, dispatch_id);
    return answer;
  }

 private:
  // The subclass's method; the bound methods of the classes and a method
  // calling its base from inside itself do not count.
  py::function override_of(const char* name) const {
    py::function method = py::get_override(static_cast<const DurableProviderDispatchReceiptStore*>(this), name);
    if (!method)
      py::pybind11_fail(
          "Tried to call pure virtual function \"DurableProviderDispatchReceiptStore::" + std::string(name) + "\"");
    return method;
  }

  // The binding library's conversion error for a result of the wrong type,
  // None included. Its reference-cast form would read, to a binding that
  // called the engine, as arguments that did not match.
  template <class T>
  static T result_of(py::object result) {
    try {
      return result.cast<T>();
    } catch (const py::reference_cast_error&) {
      throw py::cast_error("Unable to cast Python instance of type " + std::string(py::str(result.get_type())) +
                           " to the store operation's result");
    }
  }
};

template <class Store, class Cls>
void def_settle_and_outcome(Cls& cls) {
  cls.def("settle", [](Store& self, std::string owner_scope,
                       const Outcome* outcome) { return self.settle(owner_scope, required(outcome)); })
      .def("outcome", [](Store& self, std::string owner_scope, std::string dispatch_id) {
        return self.outcome(owner_scope, dispatch_id);
      });
}

}  // namespace

void bind_dispatch_stores(py::module_& m) {
  using Base = ProviderDispatchReceiptStore;
  py::class_<Base, std::shared_ptr<Base>>(m, "ProviderDispatchReceiptStore")
      .def("persist", [](Base& self, const Receipt* receipt) { return self.persist(required(receipt)); })
      .def("state", [](const Base& self, std::string dispatch_id) { return self.state(dispatch_id); });

  // Abstract in the engine, so the class itself builds the adapter too.
  py::class_<DurableProviderDispatchReceiptStore, Base, PyDurableProviderDispatchReceiptStore,
             std::shared_ptr<DurableProviderDispatchReceiptStore>>(m, "DurableProviderDispatchReceiptStore")
      .def(py::init<>());

  py::class_<InMemoryProviderDispatchReceiptStore, Base, std::shared_ptr<InMemoryProviderDispatchReceiptStore>>
      in_memory(m, "InMemoryProviderDispatchReceiptStore");
  in_memory.def(py::init<>());
  def_settle_and_outcome<InMemoryProviderDispatchReceiptStore>(in_memory);

  py::class_<sqlite::SQLiteProviderDispatchReceiptStore, DurableProviderDispatchReceiptStore,
             std::shared_ptr<sqlite::SQLiteProviderDispatchReceiptStore>>
      sqlite_store(m, "SQLiteProviderDispatchReceiptStore");
  sqlite_store.def(py::init<std::string>(), "database_path"_a);
  def_settle_and_outcome<sqlite::SQLiteProviderDispatchReceiptStore>(sqlite_store);
}

}  // namespace tarvello::pybind::context
