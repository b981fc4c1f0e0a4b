#pragma once
// A record's stored members, listed once: the writer of its canonical object
// and its strict reader both walk the same table, so a member cannot be
// written under one name and read under another, or read with another type.
// The member's C++ type picks the rule: texts, counts (std::uint64_t),
// std::int32_t, flags, lists of texts, any JSON value, enumerations by member
// name, and optional texts or values, which are left out while absent.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "engine/core/canonical/record_fields.h"
#include "engine/core/base/json.h"

namespace tarvello::canonical {

template <class Data, class T>
struct Field {
  const char* name;
  T Data::*member;
};

template <class Data, class T>
constexpr Field<Data, T> field(const char* name, T Data::*member) {
  return Field<Data, T>{name, member};
}

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
void write_member(json& object, const char* name, const T& value) {
  if constexpr (IsOptional<T>::value) {
    if (value) write_member(object, name, *value);
  } else if constexpr (std::is_enum_v<T>) {
    object[name] = std::string(enum_name(value));
  } else {
    object[name] = value;
  }
}

template <class T>
void read_member(FieldReader& reader, const char* name, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    out = reader.text(name);
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    out = reader.optional_text(name);
  } else if constexpr (std::is_same_v<T, std::optional<json>>) {
    out = reader.optional_any(name);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    out = reader.unsigned_number(name);
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    out = reader.int32(name);
  } else if constexpr (std::is_same_v<T, bool>) {
    out = reader.boolean(name);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    out = reader.texts(name);
  } else if constexpr (std::is_same_v<T, json>) {
    out = reader.any(name);
  } else {
    static_assert(std::is_enum_v<T>, "a record member the table cannot read");
    out = reader.enumeration<T>(name);
  }
}

}  // namespace detail

// Writes the table's members of data into object.
template <class Data, class... T>
void write_fields(json& object, const Data& data, const std::tuple<Field<Data, T>...>& table) {
  std::apply([&](const auto&... f) { (detail::write_member(object, f.name, data.*(f.member)), ...); }, table);
}

// Reads the table's members into data, in the table's order.
template <class Data, class... T>
void read_fields(FieldReader& reader, Data& data, const std::tuple<Field<Data, T>...>& table) {
  std::apply([&](const auto&... f) { (detail::read_member(reader, f.name, data.*(f.member)), ...); }, table);
}

}  // namespace tarvello::canonical
