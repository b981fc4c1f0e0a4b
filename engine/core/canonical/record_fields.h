#pragma once
// Strict reading of a record's canonical object: every member must be there
// with its one type, and a member nobody read is refused at finish(), so a
// text from another version or with a stray member never becomes a record.
// Enumerations are written by their member names (enum_name below), so a
// number out of range can neither be written nor read.
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/base/json.h"
#include "engine/core/base/json_members.h"
#include "sdk/core/enums.h"

namespace tarvello::canonical {

// An enumeration's names come from its table (OVRA_ENUM_NAMES, declared next
// to it); a record refuses a value or a name outside the table.
template <class E>
std::string_view enum_name(E value) {
  std::string_view name = ovra::enum_name(value);
  if (name.empty())
    throw std::invalid_argument(std::string(ovra::EnumNames<E>::type) + " value " +
                                std::to_string(static_cast<std::size_t>(value)) + " is out of range");
  return name;
}

template <class E>
E enum_from_name(std::string_view name) {
  if (std::optional<E> value = ovra::enum_from_name<E>(name)) return *value;
  throw std::invalid_argument(std::string(ovra::EnumNames<E>::type) + " has no member '" + std::string(name) + "'");
}

template <class E>
void check_enum(E value) {
  (void)enum_name(value);
}

// The start of every record object: its type name and format version.
inline json record_header(std::string_view record, std::uint64_t version) {
  json object = json::object();
  object["record"] = std::string(record);
  object["version"] = version;
  return object;
}

class FieldReader {
 public:
  // Checks the record and version members first: another record type or a
  // version this engine does not know is refused before anything else.
  FieldReader(const json& object, std::string_view record, std::uint64_t version) : object_(object), record_(record) {
    if (!object_.is_object()) fail("", "is not a JSON object");
    if (text("record") != record) fail("record", "names another record type");
    if (unsigned_number("version") != version)
      fail("version", "is a version this engine does not read (it reads version " + std::to_string(version) + ")");
  }

  // A nested object of a record, without a header of its own.
  struct NoHeader {};
  FieldReader(const json& object, std::string_view what, NoHeader) : object_(object), record_(what) {
    if (!object_.is_object()) fail("", "is not a JSON object");
  }

  // The reader of a nested object named `what` in refusals, which the
  // caller reads and finishes before this one.
  FieldReader nested(const json& object, std::string_view what) const { return FieldReader(object, what, NoHeader{}); }

  const json& any(const char* name) { return member(name); }

  std::string text(const char* name) { return member_as<std::string>(member(name), name, refusal()); }

  // Absent member: no value. A present member must be a string.
  std::optional<std::string> optional_text(const char* name) {
    if (!object_.contains(name)) return std::nullopt;
    return text(name);
  }

  std::optional<json> optional_any(const char* name) {
    if (!object_.contains(name)) return std::nullopt;
    return member(name);
  }

  std::uint64_t unsigned_number(const char* name) { return member_as<std::uint64_t>(member(name), name, refusal()); }

  std::int32_t int32(const char* name) {
    const json& v = member(name);
    if (v.is_number_unsigned()) {
      if (v.get<std::uint64_t>() > 2147483647u) fail(name, "must be a signed 32-bit integer");
      return static_cast<std::int32_t>(v.get<std::uint64_t>());
    }
    if (!v.is_number_integer()) fail(name, "must be a signed 32-bit integer");
    auto n = v.get<std::int64_t>();
    if (n < -2147483648LL || n > 2147483647LL) fail(name, "must be a signed 32-bit integer");
    return static_cast<std::int32_t>(n);
  }

  bool boolean(const char* name) { return member_as<bool>(member(name), name, refusal()); }

  std::vector<std::string> texts(const char* name) {
    return member_as<std::vector<std::string>>(member(name), name, refusal());
  }

  template <class E>
  E enumeration(const char* name) {
    std::string value = text(name);
    try {
      return enum_from_name<E>(value);
    } catch (const std::invalid_argument& e) {
      fail(name, e.what());
    }
  }

  // Refuses members that were not read.
  void finish() const {
    for (auto it = object_.begin(); it != object_.end(); ++it)
      if (!read_.count(it.key())) fail(it.key(), "is not a member of this record");
  }

 private:
  const json& member(const char* name) {
    auto it = object_.find(name);
    if (it == object_.end()) fail(name, "is missing");
    read_.insert(name);
    return *it;
  }

  std::invalid_argument error(std::string_view name, const std::string& why) const {
    std::string message = std::string(record_);
    if (!name.empty()) message += " member '" + std::string(name) + "'";
    return std::invalid_argument(message + " " + why);
  }

  [[noreturn]] void fail(std::string_view name, const std::string& why) const { throw error(name, why); }

  // Words a member's fault the way every record reader does.
  struct Refusal {
    const FieldReader* reader;
    std::invalid_argument operator()(const char* name, MemberFault fault) const {
      switch (fault) {
        case MemberFault::Missing: return reader->error(name, "is missing");
        case MemberFault::NotText: return reader->error(name, "must be a string");
        case MemberFault::NotFlag: return reader->error(name, "must be true or false");
        case MemberFault::NotCount: return reader->error(name, "must be a non-negative integer below 2^64");
        case MemberFault::NotNumber: return reader->error(name, "must be a number");
        case MemberFault::NotList:
        case MemberFault::NotTextItem: break;
      }
      return reader->error(name, "must be a list of strings");
    }
  };
  Refusal refusal() const { return Refusal{this}; }

  const json& object_;
  std::string record_;
  std::set<std::string, std::less<>> read_;
};

}  // namespace tarvello::canonical
