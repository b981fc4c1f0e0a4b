#include "engine/program/program_types.h"

#include <stdexcept>

#include "engine/core/base/json_members.h"

// Their JSON names, in the order of their values.
OVRA_ENUM_NAMES(tarvello::program::SourceKind, "canonical_json", "cpp_builder", "javascript")
OVRA_ENUM_NAMES(tarvello::program::ExecutionGuarantee, "strict", "recorded", "unmanaged")
OVRA_ENUM_NAMES(tarvello::program::ProgramTerminalStatus, "completed", "interrupted", "cancelled", "budget_exhausted",
                "timed_out", "failed", "ambiguous_effect", "checkpoint_incompatible")

namespace tarvello::program {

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

namespace {
// A program record's members are all required and never null.
auto member_refusal(const char* record) {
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

namespace {
std::uint32_t count32_member(const json& object, const char* record, const char* key) {
  std::uint64_t v = count_member(object, record, key);
  if (v > 0xFFFFFFFFull) throw std::invalid_argument(std::string(record) + ": '" + key + "' exceeds 32 bits");
  return static_cast<std::uint32_t>(v);
}
}  // namespace

json to_json(const RunBudget& b) {
  return json{{"wall_time_ms", b.wall_time_ms},
              {"model_tokens", b.model_tokens},
              {"monetary_microunits", b.monetary_microunits},
              {"max_concurrency", b.max_concurrency},
              {"max_program_operations", b.max_program_operations},
              {"max_core_steps", b.max_core_steps},
              {"max_dynamic_compiles", b.max_dynamic_compiles},
              {"max_child_depth", b.max_child_depth},
              {"max_total_children", b.max_total_children}};
}

RunBudget run_budget_from(const json& v) {
  const char* r = "run budget";
  RunBudget b;
  b.wall_time_ms = count_member(v, r, "wall_time_ms");
  b.model_tokens = count_member(v, r, "model_tokens");
  b.monetary_microunits = count_member(v, r, "monetary_microunits");
  b.max_concurrency = count32_member(v, r, "max_concurrency");
  b.max_program_operations = count_member(v, r, "max_program_operations");
  b.max_core_steps = count_member(v, r, "max_core_steps");
  b.max_dynamic_compiles = count_member(v, r, "max_dynamic_compiles");
  b.max_child_depth = count32_member(v, r, "max_child_depth");
  b.max_total_children = count_member(v, r, "max_total_children");
  return b;
}

json to_json(const ProgramUsage& u) {
  return json{{"wall_time_ms", u.wall_time_ms},
              {"model_tokens", u.model_tokens},
              {"monetary_microunits", u.monetary_microunits},
              {"program_operations", u.program_operations},
              {"core_steps", u.core_steps},
              {"peak_concurrency", u.peak_concurrency}};
}

ProgramUsage program_usage_from(const json& v) {
  const char* r = "program usage";
  ProgramUsage u;
  u.wall_time_ms = count_member(v, r, "wall_time_ms");
  u.model_tokens = count_member(v, r, "model_tokens");
  u.monetary_microunits = count_member(v, r, "monetary_microunits");
  u.program_operations = count_member(v, r, "program_operations");
  u.core_steps = count_member(v, r, "core_steps");
  u.peak_concurrency = count32_member(v, r, "peak_concurrency");
  return u;
}

}  // namespace tarvello::program
