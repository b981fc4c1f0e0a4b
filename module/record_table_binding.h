#pragma once
// Binding a record's members from its table (engine/core/canonical/
// record_table.h), so their names are written once: the data class gets a
// read-write field per member, the record a read-only property per member,
// read through its data().
#include <optional>
#include <tuple>
#include <type_traits>

#include <pybind11/pybind11.h>

#include "engine/core/base/json.h"
#include "module/json_conversion.h"

namespace tarvello::pybind {

// A JSON field: new Python objects on every read, a converted copy on write.
// A value that does not convert leaves the field as it was.
template <class Data, class... Options>
void def_json_field(pybind11::class_<Data, Options...>& cls, const char* name, json Data::*field) {
  cls.def_property(
      name, [field](const Data& self) { return json_to_python(self.*field); },
      [field](Data& self, pybind11::handle value) { self.*field = python_to_json(value); });
}

// An optional JSON field: None while absent; assigning None makes it absent.
template <class Data, class... Options>
void def_optional_json_field(pybind11::class_<Data, Options...>& cls, const char* name,
                             std::optional<json> Data::*field) {
  cls.def_property(
      name,
      [field](const Data& self) -> pybind11::object {
        if (!(self.*field)) return pybind11::none();
        return json_to_python(*(self.*field));
      },
      [field](Data& self, pybind11::handle value) {
        if (value.is_none())
          (self.*field).reset();
        else
          self.*field = python_to_json(value);
      });
}

// The data class's fields, one per member of the table.
template <class Data, class... Options, class... F>
void def_table_fields(pybind11::class_<Data, Options...>& cls, const std::tuple<F...>& table) {
  auto one = [&cls](const auto& f) {
    using T = std::remove_cvref_t<decltype(std::declval<Data&>().*(f.member))>;
    if constexpr (std::is_same_v<T, json>)
      def_json_field(cls, f.name, f.member);
    else if constexpr (std::is_same_v<T, std::optional<json>>)
      def_optional_json_field(cls, f.name, f.member);
    else
      cls.def_readwrite(f.name, f.member);
  };
  std::apply([&](const auto&... f) { (one(f), ...); }, table);
}

// The same, read-only, for a data class Python never fills in.
template <class Data, class... Options, class... F>
void def_table_readonly_fields(pybind11::class_<Data, Options...>& cls, const std::tuple<F...>& table) {
  std::apply([&](const auto&... f) { (cls.def_readonly(f.name, f.member), ...); }, table);
}

// The record's read-only properties, one per member of its data's table; a
// JSON member gives new Python objects on every read.
template <class Record, class... F>
void def_table_properties(pybind11::class_<Record>& cls, const std::tuple<F...>& table) {
  auto one = [&cls](const auto& f) {
    cls.def_property_readonly(f.name, [member = f.member](const Record& self) {
      if constexpr (std::is_same_v<std::remove_cvref_t<decltype(self.data().*member)>, json>)
        return json_to_python(self.data().*member);
      else
        return self.data().*member;
    });
  };
  std::apply([&](const auto&... f) { (one(f), ...); }, table);
}

}  // namespace tarvello::pybind
