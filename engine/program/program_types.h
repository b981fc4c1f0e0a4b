#pragma once
// The small value types of programs: source kinds, execution guarantees,
// terminal statuses, run budgets and usage. Their JSON names are in
// docs/programs.md.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "engine/core/base/json.h"
#include "engine/core/canonical/record_table.h"
#include "sdk/core/enums.h"

namespace tarvello::program {

enum class SourceKind : std::int32_t { CanonicalJson = 0, CppBuilder = 1, JavaScript = 2 };

// Ordered from strongest to weakest: a program is as strong as its weakest
// executable.
enum class ExecutionGuarantee : std::uint8_t { Strict = 0, Recorded = 1, Unmanaged = 2 };

enum class ProgramTerminalStatus : std::uint8_t {
  Completed = 0,
  Interrupted = 1,
  Cancelled = 2,
  BudgetExhausted = 3,
  TimedOut = 4,
  Failed = 5,
  AmbiguousEffect = 6,
  CheckpointIncompatible = 7,
};

// Zero in a field means "no limit of its own": the host's ceiling applies.
struct RunBudget {
  std::uint64_t wall_time_ms = 0;
  std::uint64_t model_tokens = 0;
  std::uint64_t monetary_microunits = 0;
  std::uint32_t max_concurrency = 0;
  std::uint64_t max_program_operations = 0;
  std::uint64_t max_core_steps = 0;
  std::uint64_t max_dynamic_compiles = 0;
  std::uint32_t max_child_depth = 0;
  std::uint64_t max_total_children = 0;
};

struct ProgramUsage {
  std::uint64_t wall_time_ms = 0;
  std::uint64_t model_tokens = 0;
  std::uint64_t monetary_microunits = 0;
  std::uint64_t program_operations = 0;
  std::uint64_t core_steps = 0;
  std::uint32_t peak_concurrency = 0;
};

std::string_view to_string(SourceKind kind);
SourceKind source_kind_from(std::string_view text);  // std::invalid_argument for other text
std::string_view to_string(ExecutionGuarantee guarantee);
ExecutionGuarantee execution_guarantee_from(std::string_view text);
std::string_view to_string(ProgramTerminalStatus status);
ProgramTerminalStatus terminal_status_from(std::string_view text);
// The same for the record tables' readers (record_text.h).
void from_text(std::string_view text, SourceKind& out);
void from_text(std::string_view text, ExecutionGuarantee& out);
void from_text(std::string_view text, ProgramTerminalStatus& out);

// A program enumeration's JSON name, from its table (OVRA_ENUM_NAMES);
// std::out_of_range for a value outside it.
template <class E>
std::string_view json_name(E value) {
  return ovra::EnumNames<E>::names.at(static_cast<std::size_t>(value));
}
// std::invalid_argument "unknown <what> '<text>'" for a text outside it.
template <class E>
E from_json_name(std::string_view text, const char* what) {
  if (std::optional<E> value = ovra::enum_from_name<E>(text)) return *value;
  throw std::invalid_argument(std::string("unknown ") + what + " '" + std::string(text) + "'");
}

json to_json(const RunBudget& budget);
RunBudget run_budget_from(const json& value);
json to_json(const ProgramUsage& usage);
ProgramUsage program_usage_from(const json& value);

// Helpers of the record parsers: a member of an object, of the given kind,
// or std::invalid_argument naming the record and the member.
const json& member(const json& object, const char* record, const char* key);
std::string text_member(const json& object, const char* record, const char* key);
std::uint64_t count_member(const json& object, const char* record, const char* key);

}  // namespace tarvello::program

namespace tarvello::canonical {

template <>
struct RecordTable<program::RunBudget> {
  using B = program::RunBudget;
  static constexpr const char* what = "run budget";
  static constexpr auto fields = std::make_tuple(
      field("wall_time_ms", &B::wall_time_ms), field("model_tokens", &B::model_tokens),
      field("monetary_microunits", &B::monetary_microunits), field("max_concurrency", &B::max_concurrency),
      field("max_program_operations", &B::max_program_operations), field("max_core_steps", &B::max_core_steps),
      field("max_dynamic_compiles", &B::max_dynamic_compiles), field("max_child_depth", &B::max_child_depth),
      field("max_total_children", &B::max_total_children));
};

template <>
struct RecordTable<program::ProgramUsage> {
  using U = program::ProgramUsage;
  static constexpr const char* what = "program usage";
  static constexpr auto fields = std::make_tuple(
      field("wall_time_ms", &U::wall_time_ms), field("model_tokens", &U::model_tokens),
      field("monetary_microunits", &U::monetary_microunits), field("program_operations", &U::program_operations),
      field("core_steps", &U::core_steps), field("peak_concurrency", &U::peak_concurrency));
};

}  // namespace tarvello::canonical
