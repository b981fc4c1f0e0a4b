// An engine-side holder of a dispatch receipt store, for the store tests: it
// keeps the store the way engine objects do (a leased share) and calls it on
// a thread Python never saw, with the caller's GIL released.
#include "module/common.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace tp = tarvello::pybind;

namespace {

// Carries each store call over to a short-lived thread of its own through on_engine_thread and
// brings the value or the exception back to the Python caller. release_on_thread moves the share
// out and leaves store null, so persist, settle and the lookups must come before it.
struct DispatchStoreKeeper {
  std::shared_ptr<tarvello::DurableProviderDispatchReceiptStore> store;

  // fn may capture the caller's arguments by reference, because the worker is joined before this
  // returns. Its result must not be void, since it is kept in an optional.
  template <class Fn>
  auto on_engine_thread(Fn&& fn) -> decltype(fn()) {
    std::optional<decltype(fn())> result;
    std::exception_ptr error;
    std::thread worker([&] {
      try {
        result.emplace(fn());
      } catch (...) {
        // An exception that left the thread's function would end the process, so it is kept here
        // and rethrown on the caller's thread.
        error = std::current_exception();
      }
    });
    // A worker that needs the GIL could never finish if the caller held it during the join.
    tp::without_gil([&] { worker.join(); });
    if (error) std::rethrow_exception(error);
    return std::move(*result);
  }
};

}  // namespace

void init_dispatch_store_testing(py::module_& m) {
  using Keeper = DispatchStoreKeeper;
  py::class_<Keeper>(m, "DispatchStoreKeeper")
      .def(py::init([](std::shared_ptr<tarvello::DurableProviderDispatchReceiptStore> store) {
        return Keeper{std::move(store)};
      }))
      .def("persist",
           [](Keeper& k, const tarvello::ProviderDispatchReceipt& receipt) {
             return k.on_engine_thread([&] { return k.store->persist(receipt); });
           })
      .def("persist_scoped",
           [](Keeper& k, std::string scope, const tarvello::ProviderDispatchReceipt& receipt) {
             return k.on_engine_thread([&] { return k.store->persist(scope, receipt); });
           })
      .def("state",
           [](Keeper& k, std::string dispatch_id) {
             return k.on_engine_thread([&] { return k.store->state(dispatch_id); });
           })
      .def("settle",
           [](Keeper& k, std::string scope, const tarvello::ProviderDispatchOutcomeReceipt& outcome) {
             return k.on_engine_thread([&] { return k.store->settle(scope, outcome); });
           })
      .def("outcome",
           [](Keeper& k, std::string scope, std::string dispatch_id) {
             return k.on_engine_thread([&] { return k.store->outcome(scope, dispatch_id); });
           })
      .def("use_count", [](Keeper& k) { return k.store.use_count(); })
      .def("release_on_thread", [](Keeper& k) {
        // The move empties k.store at once, so the keeper's share is dropped on the worker. If it
        // was the last one, the store is destroyed there, and use_count reads 0 afterwards.
        std::thread worker([store = std::move(k.store)]() mutable { store.reset(); });
        tp::without_gil([&] { worker.join(); });
      });
}
