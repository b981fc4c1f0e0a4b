/*
 * Converts program enumerations to and from their JSON names, and reads and writes the budget and
 * usage records. Each name table is positional: json_name indexes it by the enumerator's value and
 * from_json_name goes the other way, so names and enumerators must change together. The member
 * helpers share one exception factory, so a refusal names both the record and the member.
 * ProgramReader in record_text.h reads through them, which gives table-driven records the same
 * wording.
 */
#include "engine/program/program_types.h"

#include <stdexcept>

#include "engine/core/base/json_members.h"
#include "engine/program/record_text.h"

// Their JSON names, in the order of their values.
OVRA_ENUM_NAMES(tarvello::program::SourceKind, "canonical_json", "cpp_builder", "javascript")
OVRA_ENUM_NAMES(tarvello::program::ExecutionGuarantee, "strict", "recorded", "unmanaged")
OVRA_ENUM_NAMES(tarvello::program::ProgramTerminalStatus, "completed", "interrupted", "cancelled", "budget_exhausted",
                "timed_out", "failed", "ambiguous_effect", "checkpoint_incompatible")

namespace tarvello::program {

// The value is the index into the name table: SourceKind::JavaScript is 2 and gives the third
// name, "javascript".
std::string_view to_string(SourceKind kind) { return json_name(kind); }
SourceKind source_kind_from(std::string_view text) { return from_json_name<SourceKind>(text, "source kind"); }
std::string_view to_string(ExecutionGuarantee g) { return json_name(g); }
ExecutionGuarantee execution_guarantee_from(std::string_view text) {
  return from_json_name<ExecutionGuarantee>(text, "execution guarantee");
}
std::string_view to_string(ProgramTerminalStatus s) { return json_name(s); }
ProgramTerminalStatus terminal_status_from(std::string_view text) {
  return from_json_name<ProgramTerminalStatus>(text, "terminal status");
}

// These write into an argument so that ProgramReader::enumeration can pick the parser from the
// type of its output alone.
void from_text(std::string_view text, SourceKind& out) { out = source_kind_from(text); }
void from_text(std::string_view text, ExecutionGuarantee& out) { out = execution_guarantee_from(text); }
void from_text(std::string_view text, ProgramTerminalStatus& out) { out = terminal_status_from(text); }

namespace {
// A program record's members are all required and never null.
auto member_refusal(const char* record) {
  // Returns the exception and leaves the throw to the caller of the lambda. Only the pointer is
  // captured, so the record name must outlive it.
  return [record](const char* key, MemberFault fault) {
    std::string head = std::string(record) + ": ";
    if (fault == MemberFault::Missing) return std::invalid_argument(head + "missing '" + key + "'");
    const char* what = fault == MemberFault::NotText ? "a text" : "a non-negative integer";
    return std::invalid_argument(head + "'" + key + "' is not " + what);
  };
}

void require_object(const json& object, const char* record) {
  if (!object.is_object()) throw std::invalid_argument(std::string(record) + ": expected a JSON object");
}
}  // namespace

const json& member(const json& object, const char* record, const char* key) {
  require_object(object, record);
  // A null member counts as found and is returned as it is: ProgramReader::optional_count depends
  // on that to tell a null from a missing member, which throws.
  const json* value = find_member(object, key, NullMember::Present);
  if (value == nullptr) throw member_refusal(record)(key, MemberFault::Missing);
  return *value;
}

std::string text_member(const json& object, const char* record, const char* key) {
  require_object(object, record);
  return required_member<std::string>(object, key, member_refusal(record), NullMember::Present);
}

std::uint64_t count_member(const json& object, const char* record, const char* key) {
  require_object(object, record);
  return required_member<std::uint64_t>(object, key, member_refusal(record), NullMember::Present);
}

json to_json(const RunBudget& budget) { return table_json(budget); }
RunBudget run_budget_from(const json& value) { return table_from<RunBudget>(value); }
json to_json(const ProgramUsage& usage) { return table_json(usage); }
ProgramUsage program_usage_from(const json& value) { return table_from<ProgramUsage>(value); }

}  // namespace tarvello::program
