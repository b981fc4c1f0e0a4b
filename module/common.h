#pragma once
// Umbrella include of every binding file: the binding library, its standard
// conversions, the casters of the module's own shared types, and the helpers
// every topic binds with (enumerations, arguments that must not be None,
// record lists). A caster that one file sees and another does not is undefined
// behaviour, so casters are defined here and nowhere else.
#include <pybind11/chrono.h>
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "engine/core/context/dispatch_receipt_store.h"
#include "engine/core/base/json.h"
#include "engine/core/tools/tool.h"
#include "module/arguments.h"
#include "module/enum_binding.h"
#include "module/exceptions.h"
#include "module/gil.h"
#include "module/holders.h"
#include "module/json_conversion.h"
#include "module/provider_outcome_caster.h"
#include "module/record_list_binding.h"
#include "module/secret_gate.h"

namespace py = pybind11;
using namespace py::literals;

namespace tarvello::pybind {

// A store handed from Python to the engine, leased: the engine's share also
// holds the store's Python object (released under the GIL), so a store
// written in Python still finds its methods while any engine object keeps it,
// after Python dropped its own reference.
template <class Store>
std::shared_ptr<Store> lease_python_owner(std::shared_ptr<Store> store, py::handle owner) {
  struct Lease {
    std::shared_ptr<Store> store;
    py::object owner;
    void drop_python_refs() {
      drop_python_ref(owner);
      store.reset();
    }
  };
  auto lease = own_python(Lease{std::move(store), py::reinterpret_borrow<py::object>(owner)});
  Store* raw = lease->store.get();
  return std::shared_ptr<Store>(std::move(lease), raw);
}

// NodeContext's tools argument: the native tools of a list, as the standard
// list conversion loads them. A sequence holding anything else (a Python
// tool, most likely) loads too, keeping its first such item, so that the
// constructor can say where Python tools go rather than list its signature.
struct NativeToolsArgument {
  std::vector<std::shared_ptr<Tool>> tools;
  py::object stray;  // empty, or the first item neither a native tool nor None
};

}  // namespace tarvello::pybind

namespace pybind11::detail {

template <>
struct type_caster<tarvello::pybind::NativeToolsArgument> {
  using Tools = std::vector<std::shared_ptr<tarvello::Tool>>;
  PYBIND11_TYPE_CASTER(tarvello::pybind::NativeToolsArgument, make_caster<Tools>::name);
  bool load(handle src, bool convert) {
    make_caster<Tools> tools;
    if (tools.load(src, convert)) {
      value.tools = cast_op<Tools&&>(std::move(tools));
      value.stray = object();
      return true;
    }
    // What the list conversion refuses outright stays refused.
    if (!isinstance<sequence>(src) || isinstance<bytes>(src) || isinstance<str>(src)) return false;
    for (handle item : reinterpret_borrow<sequence>(src)) {
      make_caster<std::shared_ptr<tarvello::Tool>> one;
      if (!item.is_none() && !one.load(item, convert)) {
        value.stray = reinterpret_borrow<object>(item);
        return true;
      }
    }
    return false;
  }
};

// Engine JSON crosses through python_to_json / json_to_python: a full copy each way.
template <>
struct type_caster<tarvello::json> {
  PYBIND11_TYPE_CASTER(tarvello::json, const_name("object"));
  bool load(handle src, bool) {
    value = tarvello::pybind::python_to_json(src);
    return true;
  }
  static handle cast(const tarvello::json& j, return_value_policy, handle) {
    return tarvello::pybind::json_to_python(j).release();
  }
};

// Dispatch receipt stores cross from Python leased (see lease_python_owner).
template <class Store>
struct leased_store_caster : copyable_holder_caster<Store, std::shared_ptr<Store>> {
  bool load(handle src, bool convert) {
    if (!copyable_holder_caster<Store, std::shared_ptr<Store>>::load(src, convert)) return false;
    if (this->holder) this->holder = tarvello::pybind::lease_python_owner(std::move(this->holder), src);
    return true;
  }
};

template <>
class type_caster<std::shared_ptr<tarvello::ProviderDispatchReceiptStore>>
    : public leased_store_caster<tarvello::ProviderDispatchReceiptStore> {};

template <>
class type_caster<std::shared_ptr<tarvello::DurableProviderDispatchReceiptStore>>
    : public leased_store_caster<tarvello::DurableProviderDispatchReceiptStore> {};

}  // namespace pybind11::detail
