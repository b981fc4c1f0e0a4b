#pragma once
// Reading the canonical text of a program record back: canonical JSON, a
// known format tag, ids that match their content, and nothing the record
// does not hold.
#include <cstdint>
#include <optional>
#include <functional>
#include <string>
#include <string_view>

#include "engine/core/base/json.h"
#include "engine/core/canonical/canonical_json.h"
#include "engine/core/canonical/record_table.h"
#include "engine/program/program_types.h"

namespace tarvello::program {

// Parses the text as one JSON object in the canonical form (no whitespace,
// members in order, see engine/core/canonical/canonical_json.h) whose "format" is `format`;
// anything else is std::invalid_argument naming the record.
json parse_record_text(std::string_view text, const char* format);

// std::invalid_argument unless the parsed record writes back exactly `text`:
// a member the record does not read, at any depth, is refused rather than
// dropped. `written` is the record's serialize_canonical().
void expect_written_back(std::string_view text, const std::string& written, const char* format);

// std::invalid_argument unless `stored` equals `computed`.
void expect_same(const std::string& stored, const std::string& computed, const char* record, const char* what);

// How program records write their tables (canonical/record_table.h): an
// absent value is written as null, an enumeration by its JSON name.
struct ProgramStyle {
  static constexpr bool null_when_absent = true;
  template <class E>
  static std::string enum_text(E value) {
    return std::string(to_string(value));
  }
};

// The reader of a program record's tables: every member is required (null
// only where the member is optional), and a member of the wrong kind is
// refused as "<record>: ..." in the words of the helpers above. Members a
// record does not hold are refused by expect_written_back, not here.
class ProgramReader {
 public:
  ProgramReader(const json& object, const char* record) : object_(object), record_(record) {}

  ProgramReader nested(const json& object, const char* what) const { return ProgramReader(object, what); }
  void finish() const {}

  const json& any(const char* name) const { return member(object_, record_, name); }
  std::string text(const char* name) const { return text_member(object_, record_, name); }
  std::uint64_t unsigned_number(const char* name) const { return count_member(object_, record_, name); }
  std::uint32_t count32(const char* name) const;
  std::optional<std::uint64_t> optional_count(const char* name) const;
  // A member that must be a list.
  const json& list(const char* name) const;
  template <class E>
  E enumeration(const char* name) const {
    E value{};
    from_text(text(name), value);
    return value;
  }
  [[noreturn]] void fail(const std::string& why) const;

 private:
  const json& object_;
  const char* record_;
};

// Writes value's table (a type with canonical::RecordTable) as a program
// record writes it.
template <canonical::HasRecordTable T>
json table_json(const T& value) {
  return canonical::table_value<ProgramStyle>(value);
}

// Reads value's table from object, refusals naming the table's `what`.
template <canonical::HasRecordTable T>
T table_from(const json& object) {
  T value;
  ProgramReader reader(object, canonical::RecordTable<T>::what);
  canonical::read_fields(reader, value, canonical::RecordTable<T>::fields);
  return value;
}

// The members of a table as a program record writes them.
template <class Data, class... F>
json table_object(const Data& data, const std::tuple<F...>& table) {
  json object = json::object();
  canonical::write_fields<ProgramStyle>(object, data, table);
  return object;
}

// Reads a program record's table from its text (see parse_record_text), then
// its id into stored_id.
template <class Data, class... F>
Data parse_table(std::string_view text, const char* format, const std::tuple<F...>& table, std::string& stored_id) {
  json object = parse_record_text(text, format);
  ProgramReader reader(object, format);
  Data data;
  canonical::read_fields(reader, data, table);
  stored_id = reader.text("id");
  return data;
}

// What every program record with an id shares: the id is "<prefix>:" and
// the SHA-256 of its table's canonical members (with its format where
// `id_covers_format`), its text those members with "format" and "id", and a
// text is read back only when it names the id its members give and writes
// back to the same bytes.
template <class Data, class Table>
struct IdentifiedRecord {
  const char* format;
  const char* id_prefix;
  bool id_covers_format;
  Table fields;

  std::string id_of(const Data& data) const {
    json object = table_object(data, fields);
    if (id_covers_format) object["format"] = format;
    return std::string(id_prefix) + ":" + canonical::sha256_hex(canonical::write(object));
  }
  // The same, the text written with canonical::write's every_so_often.
  std::string id_of(const Data& data, const std::function<void()>& every_so_often) const {
    json object = table_object(data, fields);
    if (id_covers_format) object["format"] = format;
    return std::string(id_prefix) + ":" + canonical::sha256_hex(canonical::write(object, every_so_often));
  }

  std::string text(const Data& data, const std::string& id) const {
    json object = table_object(data, fields);
    object["format"] = format;
    object["id"] = id;
    return canonical::write(object);
  }

  // The record's data from its text, its stored id into stored_id.
  Data read(std::string_view text, std::string& stored_id) const {
    return parse_table<Data>(text, format, fields, stored_id);
  }

  // Refuses a record made from a text unless its id and text are the text's.
  template <class Record>
  void check_read_back(std::string_view text, const std::string& stored_id, const Record& record) const {
    expect_same(stored_id, record.id(), format, "id");
    expect_written_back(text, record.serialize_canonical(), format);
  }

  // The record (made from its data) a text holds.
  template <class Record>
  Record parse(std::string_view text) const {
    std::string stored_id;
    Record record(read(text, stored_id));
    check_read_back(text, stored_id, record);
    return record;
  }
};

template <class Data, class Table>
constexpr IdentifiedRecord<Data, Table> identified_record(const char* format, const char* id_prefix,
                                                          bool id_covers_format, Table fields) {
  return {format, id_prefix, id_covers_format, fields};
}

// Rules of members a program record stores otherwise than their type says.
struct ProgramRules {
  // A count read back cut to 32 bits: a larger one no longer matches the
  // record's id, which refuses it.
  struct Cut32 {
    template <class Style>
    static void write(json& object, const char* name, std::uint32_t value) {
      object[name] = value;
    }
    static void read(const ProgramReader& reader, const char* name, std::uint32_t& out) {
      out = static_cast<std::uint32_t>(reader.unsigned_number(name));
    }
  };
  // Any JSON value that must be a list.
  struct JsonList {
    template <class Style>
    static void write(json& object, const char* name, const json& value) {
      object[name] = value;
    }
    static void read(const ProgramReader& reader, const char* name, json& out) { out = reader.list(name); }
  };
};

}  // namespace tarvello::program
