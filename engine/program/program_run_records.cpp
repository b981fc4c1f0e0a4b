#include "engine/program/program_run_records.h"

#include <stdexcept>

#include "engine/core/canonical/canonical_json.h"
#include "engine/program/record_text.h"

// Its JSON names, in the order of its values.
OVRA_ENUM_NAMES(tarvello::program::ProgramPendingState, "awaiting", "consumed", "expired", "cancelled", "ambiguous")

namespace tarvello::program {
namespace {

constexpr const char* kResultFormat = "tarvello.program_result/1";
constexpr const char* kActivationFormat = "tarvello.program_activation/1";

json optional_count(const std::optional<std::uint64_t>& v) { return v ? json(*v) : json(); }
std::optional<std::uint64_t> optional_count_from(const json& object, const char* record, const char* key) {
  if (member(object, record, key).is_null()) return std::nullopt;
  return count_member(object, record, key);
}

json failure_json(const ProgramFailure& f) {
  return json{{"code", f.code},           {"message", f.message},   {"operation_id", f.operation_id},
              {"core_node", f.core_node}, {"attempts", f.attempts}, {"witness", f.witness}};
}

ProgramFailure failure_from(const json& v) {
  const char* r = "program failure";
  ProgramFailure f;
  f.code = text_member(v, r, "code");
  f.message = text_member(v, r, "message");
  f.operation_id = text_member(v, r, "operation_id");
  f.core_node = text_member(v, r, "core_node");
  f.attempts = static_cast<std::uint32_t>(count_member(v, r, "attempts"));
  f.witness = member(v, r, "witness");
  return f;
}

json checkpoint_json(const CoreCheckpointIdentity& c) {
  return json{{"core_name", c.core_name},
              {"core_generation_id", c.core_generation_id},
              {"core_thread_id", c.core_thread_id},
              {"checkpoint_id", c.checkpoint_id},
              {"checkpoint_schema_version", c.checkpoint_schema_version}};
}

CoreCheckpointIdentity checkpoint_from(const json& v) {
  const char* r = "core checkpoint identity";
  return CoreCheckpointIdentity{text_member(v, r, "core_name"), text_member(v, r, "core_generation_id"),
                                text_member(v, r, "core_thread_id"), text_member(v, r, "checkpoint_id"),
                                static_cast<std::uint32_t>(count_member(v, r, "checkpoint_schema_version"))};
}

json interrupt_json(const ProgramInterrupt& i) {
  return json{{"core_node", i.core_node},
              {"value", i.value},
              {"pending_input", i.pending_input ? i.pending_input->to_json() : json()},
              {"pending_effect", i.pending_effect ? i.pending_effect->to_json() : json()}};
}

ProgramInterrupt interrupt_from(const json& v) {
  const char* r = "program interrupt";
  ProgramInterrupt i{text_member(v, r, "core_node"), member(v, r, "value"), std::nullopt, std::nullopt};
  if (!member(v, r, "pending_input").is_null()) i.pending_input = ProgramPendingInput::from_json(v["pending_input"]);
  if (!member(v, r, "pending_effect").is_null())
    i.pending_effect = ProgramPendingEffect::from_json(v["pending_effect"]);
  return i;
}

ProgramPendingState pending_state_from(const std::string& text) {
  return from_json_name<ProgramPendingState>(text, "pending state");
}
std::string_view to_text(ProgramPendingState s) { return json_name(s); }

}  // namespace

bool ProgramFailure::operator==(const ProgramFailure& o) const {
  return code == o.code && message == o.message && operation_id == o.operation_id && core_node == o.core_node &&
         attempts == o.attempts && witness == o.witness;
}

// --- pending input and effect

ProgramPendingInput::ProgramPendingInput(std::string operation_id, std::string call_id, ProgramPendingInputKind kind,
                                         ProgramPendingState state, json payload, json result_schema,
                                         std::optional<std::uint64_t> expires_at_unix_ms)
    : operation_id_(std::move(operation_id)),
      call_id_(std::move(call_id)),
      kind_(kind),
      state_(state),
      payload_(std::move(payload)),
      result_schema_(std::move(result_schema)),
      expires_at_(expires_at_unix_ms) {}

json ProgramPendingInput::to_json() const {
  return json{{"operation_id", operation_id_},
              {"call_id", call_id_},
              {"kind", kind_ == ProgramPendingInputKind::Input ? "input" : "capability_result"},
              {"state", to_text(state_)},
              {"payload", payload_},
              {"result_schema", result_schema_},
              {"expires_at_unix_ms", optional_count(expires_at_)}};
}

ProgramPendingInput ProgramPendingInput::from_json(const json& v) {
  const char* r = "pending input";
  std::string kind = text_member(v, r, "kind");
  if (kind != "input" && kind != "capability_result") throw std::invalid_argument("unknown pending input kind");
  return ProgramPendingInput(
      text_member(v, r, "operation_id"), text_member(v, r, "call_id"),
      kind == "input" ? ProgramPendingInputKind::Input : ProgramPendingInputKind::CapabilityResult,
      pending_state_from(text_member(v, r, "state")), member(v, r, "payload"), member(v, r, "result_schema"),
      optional_count_from(v, r, "expires_at_unix_ms"));
}

std::string ProgramPendingInput::serialize_canonical() const {
  json v = to_json();
  v["format"] = "tarvello.program_pending_input/1";
  return canonical::write(v);
}

ProgramPendingEffect::ProgramPendingEffect(std::string operation_id, std::string call_id, std::string effect_id,
                                           ProgramPendingState state, json payload, json result_schema,
                                           std::optional<std::uint64_t> expires_at_unix_ms)
    : operation_id_(std::move(operation_id)),
      call_id_(std::move(call_id)),
      effect_id_(std::move(effect_id)),
      state_(state),
      payload_(std::move(payload)),
      result_schema_(std::move(result_schema)),
      expires_at_(expires_at_unix_ms) {}

json ProgramPendingEffect::to_json() const {
  return json{{"operation_id", operation_id_},
              {"call_id", call_id_},
              {"effect_id", effect_id_},
              {"state", to_text(state_)},
              {"payload", payload_},
              {"result_schema", result_schema_},
              {"expires_at_unix_ms", optional_count(expires_at_)}};
}

ProgramPendingEffect ProgramPendingEffect::from_json(const json& v) {
  const char* r = "pending effect";
  return ProgramPendingEffect(text_member(v, r, "operation_id"), text_member(v, r, "call_id"),
                              text_member(v, r, "effect_id"), pending_state_from(text_member(v, r, "state")),
                              member(v, r, "payload"), member(v, r, "result_schema"),
                              optional_count_from(v, r, "expires_at_unix_ms"));
}

std::string ProgramPendingEffect::serialize_canonical() const {
  json v = to_json();
  v["format"] = "tarvello.program_pending_effect/1";
  return canonical::write(v);
}

// --- result

ProgramResult::ProgramResult(ProgramResultContent content) : c_(std::move(content)) {
  id_ = "result:" + canonical::sha256_hex(canonical::write(body()));
}

json ProgramResult::body() const {
  json trace = c_.execution_trace;
  return json{{"format", kResultFormat},
              {"status", to_string(c_.status)},
              {"run_id", c_.run_id},
              {"program_version_id", c_.program_version_id},
              {"bundle_id", c_.bundle_id},
              {"operation_id", c_.operation_id},
              {"attempt", c_.attempt},
              {"checkpoint", c_.checkpoint ? checkpoint_json(*c_.checkpoint) : json()},
              {"interrupt", c_.interrupt ? interrupt_json(*c_.interrupt) : json()},
              {"output", c_.output},
              {"usage", to_json(c_.usage)},
              {"remaining_budget", to_json(c_.remaining_budget)},
              {"execution_trace", std::move(trace)},
              {"failure", c_.failure ? failure_json(*c_.failure) : json()}};
}

std::string ProgramResult::serialize_canonical() const {
  json v = body();
  v["id"] = id_;
  return canonical::write(v);
}

ProgramResult ProgramResult::parse(std::string_view text) {
  const char* r = kResultFormat;
  json v = parse_record_text(text, r);
  ProgramResultContent c;
  c.status = terminal_status_from(text_member(v, r, "status"));
  c.run_id = text_member(v, r, "run_id");
  c.program_version_id = text_member(v, r, "program_version_id");
  c.bundle_id = text_member(v, r, "bundle_id");
  c.operation_id = text_member(v, r, "operation_id");
  c.attempt = count_member(v, r, "attempt");
  if (!member(v, r, "checkpoint").is_null()) c.checkpoint = checkpoint_from(v["checkpoint"]);
  if (!member(v, r, "interrupt").is_null()) c.interrupt = interrupt_from(v["interrupt"]);
  c.output = member(v, r, "output");
  c.usage = program_usage_from(member(v, r, "usage"));
  c.remaining_budget = run_budget_from(member(v, r, "remaining_budget"));
  const json& trace = member(v, r, "execution_trace");
  if (!trace.is_array()) throw std::invalid_argument(std::string(r) + ": 'execution_trace' is not a list");
  for (const auto& step : trace) {
    if (!step.is_string()) throw std::invalid_argument(std::string(r) + ": trace entries are texts");
    c.execution_trace.push_back(step.get<std::string>());
  }
  if (!member(v, r, "failure").is_null()) c.failure = failure_from(v["failure"]);
  ProgramResult result(std::move(c));
  expect_same(text_member(v, r, "id"), result.id_, r, "id");
  expect_written_back(text, result.serialize_canonical(), r);
  return result;
}

// --- activation

ProgramActivation::ProgramActivation(std::string owner_scope, std::string active_version_id, std::uint64_t generation,
                                     std::string policy_snapshot_hash)
    : owner_scope_(std::move(owner_scope)),
      active_version_id_(std::move(active_version_id)),
      generation_(generation),
      policy_snapshot_hash_(std::move(policy_snapshot_hash)) {
  id_ = "activation:" + canonical::sha256_hex(canonical::write(json{{"owner_scope", owner_scope_},
                                                                    {"active_version_id", active_version_id_},
                                                                    {"generation", generation_},
                                                                    {"policy_snapshot_hash", policy_snapshot_hash_}}));
}

ProgramActivation ProgramActivation::parse(std::string_view text) {
  const char* r = kActivationFormat;
  json v = parse_record_text(text, r);
  ProgramActivation a(text_member(v, r, "owner_scope"), text_member(v, r, "active_version_id"),
                      count_member(v, r, "generation"), text_member(v, r, "policy_snapshot_hash"));
  expect_same(text_member(v, r, "id"), a.id_, r, "id");
  expect_written_back(text, a.serialize_canonical(), r);
  return a;
}

std::string ProgramActivation::serialize_canonical() const {
  return canonical::write(json{{"format", kActivationFormat},
                               {"id", id_},
                               {"owner_scope", owner_scope_},
                               {"active_version_id", active_version_id_},
                               {"generation", generation_},
                               {"policy_snapshot_hash", policy_snapshot_hash_}});
}

}  // namespace tarvello::program
