#pragma once
// Typed members of a JSON object, with one set of type rules for every reader
// of configs, wire messages and records: what counts as a text, a flag, a
// count, a number or a list of texts is decided here once. Each reader words
// its own refusals (a config error names its node, a wire error its peer) by
// turning a MemberFault into the exception it throws, so the texts users see
// stay those of the reader.
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/core/base/json.h"

namespace tarvello {

// Why a member could not be read.
enum class MemberFault {
  Missing,      // a required member is absent
  NotText,      // a string was expected
  NotFlag,      // true or false was expected
  NotCount,     // a non-negative integer below 2^64 was expected
  NotNumber,    // any JSON number was expected
  NotList,      // an array was expected
  NotTextItem,  // an array was found, holding something other than strings
};

// Whether a member that holds null reads as absent (configs and wire
// messages, where null is how a writer leaves a member out) or as a value of
// the wrong type.
enum class NullMember { Absent, Present };

// The member's value; nullptr when `object` is not an object, when the member
// is absent, or when it holds null and null reads as absent.
inline const json* find_member(const json& object, const char* key, NullMember null = NullMember::Absent) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || (null == NullMember::Absent && it->is_null())) return nullptr;
  return &*it;
}

// `value` read as T (std::string, bool, std::uint64_t, double or
// std::vector<std::string>); otherwise throws what refuse(key, fault) returns.
template <class T, class Refuse>
T member_as(const json& value, const char* key, Refuse&& refuse) {
  if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    if (!value.is_array()) throw refuse(key, MemberFault::NotList);
    T out;
    out.reserve(value.size());
    for (const json& item : value) {
      if (!item.is_string()) throw refuse(key, MemberFault::NotTextItem);
      out.push_back(item.get<std::string>());
    }
    return out;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) throw refuse(key, MemberFault::NotText);
    return value.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) throw refuse(key, MemberFault::NotFlag);
    return value.get<bool>();
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<std::int64_t>() >= 0))
      throw refuse(key, MemberFault::NotCount);
    return value.get<std::uint64_t>();
  } else {
    static_assert(std::is_same_v<T, double>, "member_as reads texts, flags, counts, numbers and lists of texts");
    if (!value.is_number()) throw refuse(key, MemberFault::NotNumber);
    return value.get<double>();
  }
}

// The member read as T; no value when it is absent (see find_member).
template <class T, class Refuse>
std::optional<T> optional_member(const json& object, const char* key, Refuse&& refuse,
                                 NullMember null = NullMember::Absent) {
  const json* value = find_member(object, key, null);
  if (value == nullptr) return std::nullopt;
  return member_as<T>(*value, key, refuse);
}

// The member read as T; an absent member is refused as MemberFault::Missing.
template <class T, class Refuse>
T required_member(const json& object, const char* key, Refuse&& refuse, NullMember null = NullMember::Absent) {
  const json* value = find_member(object, key, null);
  if (value == nullptr) throw refuse(key, MemberFault::Missing);
  return member_as<T>(*value, key, refuse);
}

// An array member, unread; nullptr when it is absent.
template <class Refuse>
const json* list_member(const json& object, const char* key, Refuse&& refuse, NullMember null = NullMember::Absent) {
  const json* value = find_member(object, key, null);
  if (value != nullptr && !value->is_array()) throw refuse(key, MemberFault::NotList);
  return value;
}

}  // namespace tarvello
