#pragma once
// A record's stored members, listed once: the writer of its canonical object
// and its strict reader both walk the same table, so a member cannot be
// written under one name and read under another, or read with another type.
// The member's C++ type picks the rule: texts, counts (std::uint64_t),
// std::int32_t, flags, lists of texts, any JSON value, enumerations by member
// name, optional texts or values, and nested objects whose type has a table
// of its own (RecordTable below), alone, optional or in a list. A member
// whose stored form the type does not settle names a rule of its own (a type
// with static write and read).
//
// The reader is any type with the FieldReader's members (text, any, ...),
// so a family of records can word its refusals its own way; a Style says how
// that family writes absent values and enumerations.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/core/canonical/canonical_json.h"
#include "engine/core/canonical/record_fields.h"
#include "engine/core/base/json.h"

namespace tarvello::canonical {

// The rule a member's C++ type picks.
struct ByType {};

template <class Data, class T, class Rule = ByType>
struct Field {
  using RuleType = Rule;
  const char* name;
  T Data::*member;
};

template <class Rule = ByType, class Data, class T>
constexpr Field<Data, T, Rule> field(const char* name, T Data::*member) {
  return Field<Data, T, Rule>{name, member};
}

// A type's table, for a record's data and for objects nested in records:
// specialise with `static constexpr const char* what` (the record's name, or
// the name a nested object's reader refuses under) and `static constexpr auto
// fields`. The Python bindings bind a record's members from it as well.
template <class T>
struct RecordTable {};

template <class T>
concept HasRecordTable = requires {
  RecordTable<T>::fields;
};

// Records with a header: an absent optional is left out and enumerations
// are written by their member names.
struct HeaderStyle {
  static constexpr bool null_when_absent = false;
  template <class E>
  static std::string enum_text(E value) {
    return std::string(enum_name(value));
  }
};

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// An optional nested object, and a list of nested objects.
template <class T>
struct IsOptionalTable : std::false_type {};
template <HasRecordTable T>
struct IsOptionalTable<std::optional<T>> : std::true_type {};
template <class T>
struct IsTableList : std::false_type {};
template <HasRecordTable T>
struct IsTableList<std::vector<T>> : std::true_type {};

template <class Style, class Data, class... F>
json write_table(const Data& data, const std::tuple<F...>& table);

template <class Style, class T>
json stored(const T& value) {
  if constexpr (IsOptional<T>::value) {
    return value ? stored<Style>(*value) : json();
  } else if constexpr (HasRecordTable<T>) {
    return write_table<Style>(value, RecordTable<T>::fields);
  } else if constexpr (IsTableList<T>::value) {
    json list = json::array();
    for (const auto& item : value) list.push_back(stored<Style>(item));
    return list;
  } else if constexpr (std::is_enum_v<T>) {
    return Style::enum_text(value);
  } else {
    return json(value);
  }
}

template <class Style, class Rule, class T>
void write_member(json& object, const char* name, const T& value) {
  if constexpr (!std::is_same_v<Rule, ByType>) {
    Rule::template write<Style>(object, name, value);
  } else if constexpr (IsOptional<T>::value && !Style::null_when_absent) {
    if (value) object[name] = stored<Style>(*value);
  } else {
    object[name] = stored<Style>(value);
  }
}

template <class Style, class Data, class... F>
json write_table(const Data& data, const std::tuple<F...>& table) {
  json object = json::object();
  std::apply(
      [&](const auto&... f) {
        (write_member<Style, typename std::decay_t<decltype(f)>::RuleType>(object, f.name, data.*(f.member)), ...);
      },
      table);
  return object;
}

template <class Reader, class Data, class... F>
void read_table(Reader& reader, Data& data, const std::tuple<F...>& table);

template <class Reader, class T>
void read_nested(Reader& reader, const char* name, T& out) {
  Reader nested = reader.nested(reader.any(name), RecordTable<T>::what);
  read_table(nested, out, RecordTable<T>::fields);
  nested.finish();
}

template <class Rule, class Reader, class T>
void read_member(Reader& reader, const char* name, T& out) {
  if constexpr (!std::is_same_v<Rule, ByType>) {
    Rule::read(reader, name, out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    out = reader.text(name);
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    out = reader.optional_text(name);
  } else if constexpr (std::is_same_v<T, std::optional<json>>) {
    out = reader.optional_any(name);
  } else if constexpr (std::is_same_v<T, std::optional<std::uint64_t>>) {
    out = reader.optional_count(name);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    out = reader.unsigned_number(name);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    out = reader.count32(name);
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    out = reader.int32(name);
  } else if constexpr (std::is_same_v<T, bool>) {
    out = reader.boolean(name);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    out = reader.texts(name);
  } else if constexpr (std::is_same_v<T, json>) {
    out = reader.any(name);
  } else if constexpr (HasRecordTable<T>) {
    read_nested(reader, name, out);
  } else if constexpr (IsOptionalTable<T>::value) {
    // Absent is written as null.
    if (reader.any(name).is_null()) {
      out.reset();
    } else {
      out.emplace();
      read_nested(reader, name, *out);
    }
  } else if constexpr (IsTableList<T>::value) {
    out.clear();
    for (const json& item : reader.list(name)) {
      Reader nested = reader.nested(item, RecordTable<typename T::value_type>::what);
      read_table(nested, out.emplace_back(), RecordTable<typename T::value_type>::fields);
      nested.finish();
    }
  } else {
    static_assert(std::is_enum_v<T>, "a record member the table cannot read");
    out = reader.template enumeration<T>(name);
  }
}

template <class Reader, class Data, class... F>
void read_table(Reader& reader, Data& data, const std::tuple<F...>& table) {
  std::apply(
      [&](const auto&... f) {
        (read_member<typename std::decay_t<decltype(f)>::RuleType>(reader, f.name, data.*(f.member)), ...);
      },
      table);
}

}  // namespace detail

// Writes the table's members of data into object.
template <class Style = HeaderStyle, class Data, class... F>
void write_fields(json& object, const Data& data, const std::tuple<F...>& table) {
  object.update(detail::write_table<Style>(data, table));
}

// A value whose type has a table, written as Style writes it.
template <class Style = HeaderStyle, HasRecordTable T>
json table_value(const T& value) {
  return detail::stored<Style>(value);
}

// Reads the table's members into data, in the table's order.
template <class Reader, class Data, class... F>
void read_fields(Reader& reader, Data& data, const std::tuple<F...>& table) {
  detail::read_table(reader, data, table);
}

// The canonical text and id of a record object. A value the canonical form
// cannot hold is refused as "<record>: <why>".
inline Sealed seal_object(std::string_view record, const json& object) {
  Sealed sealed;
  try {
    sealed.canonical = write(object);
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(std::string(record) + ": " + e.what());
  }
  sealed.id = digest(sealed.canonical);
  return sealed;
}

// The canonical text and id of a record with a header: the header, the
// table's members of data, then `more` (members the table does not hold).
template <class Data, class... F>
Sealed seal(std::string_view record, std::uint64_t version, const Data& data, const std::tuple<F...>& table,
            const json& more = json::object()) {
  json object = record_header(record, version);
  write_fields(object, data, table);
  object.update(more);
  return seal_object(record, object);
}

// Reads a record with a header from its canonical text, strictly: after the
// table, more(fields, data) reads the members the table does not hold, then
// a member nobody read is refused.
template <class Data, class... F, class More>
Data parse(std::string_view text, std::string_view record, std::uint64_t version, const std::tuple<F...>& table,
           More&& more) {
  json object = read(text);
  FieldReader fields(object, record, version);
  Data data;
  read_fields(fields, data, table);
  more(fields, data);
  fields.finish();
  return data;
}

template <class Data, class... F>
Data parse(std::string_view text, std::string_view record, std::uint64_t version, const std::tuple<F...>& table) {
  return parse<Data>(text, record, version, table, [](FieldReader&, Data&) {});
}

}  // namespace tarvello::canonical
