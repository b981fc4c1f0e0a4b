#pragma once
// Checks the records with ids (context records, receipts, hook definitions)
// share when they are created or parsed. Each throws std::invalid_argument
// naming the record and the member.
#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/canonical/canonical_json.h"

namespace tarvello::canonical {

[[noreturn]] inline void refuse(std::string_view record, const std::string& why) {
  throw std::invalid_argument(std::string(record) + ": " + why);
}

inline void require_text(std::string_view record, const char* member, const std::string& value) {
  if (value.empty()) refuse(record, std::string(member) + " is required");
}

// An optional id is either absent or a real id: an empty one would read back
// as absent.
inline void check_optional_text(std::string_view record, const char* member, const std::optional<std::string>& value) {
  if (value && value->empty()) refuse(record, std::string(member) + " must not be empty when given");
}

inline void require_window(std::string_view record, const char* from_member, std::uint64_t from,
                           const char* through_member, std::uint64_t through) {
  if (from > through)
    refuse(record, std::string(from_member) + " " + std::to_string(from) + " is after " + through_member + " " +
                       std::to_string(through));
}

// Ids in a list: none empty, none twice.
inline std::set<std::string, std::less<>> id_set(std::string_view record, const char* member,
                                                 const std::vector<std::string>& ids) {
  std::set<std::string, std::less<>> set;
  for (const auto& id : ids) {
    if (id.empty()) refuse(record, std::string(member) + " holds an empty id");
    if (!set.insert(id).second) refuse(record, std::string(member) + " names " + id + " twice");
  }
  return set;
}

}  // namespace tarvello::canonical
