/*
 * Maps the records of a program run to JSON and back, and gives results and activations their ids.
 * The RecordTable specializations pair JSON names with struct members, and small rule types handle
 * members that need their own form, such as an optional pending record or the trace. Results and
 * activations go through an identified record that computes the id when the object is built and
 * serves again for writing and parsing. Pending inputs and effects have no id: their JSON is
 * nested in an interrupt, or written alone with a format name added.
 */
#include "engine/program/program_run_records.h"

#include <stdexcept>

#include "engine/core/canonical/canonical_json.h"
#include "engine/program/record_text.h"

// Its JSON names, in the order of its values.
OVRA_ENUM_NAMES(tarvello::program::ProgramPendingState, "awaiting", "consumed", "expired", "cancelled", "ambiguous")

namespace tarvello::program {
namespace {

// "input" or "capability_result".
struct PendingKind {
  // Writes the two kinds by testing for Input alone, so a third enum value would come out as
  // "capability_result" until this is extended.
  template <class Style>
  static void write(json& object, const char* name, ProgramPendingInputKind kind) {
    object[name] = kind == ProgramPendingInputKind::Input ? "input" : "capability_result";
  }
  // The text is checked before out is set, so an unknown kind throws and leaves out as it was.
  // "capability_result" passes the check, fails the comparison with "input" and becomes
  // CapabilityResult.
  static void read(const ProgramReader& reader, const char* name, ProgramPendingInputKind& out) {
    std::string kind = reader.text(name);
    if (kind != "input" && kind != "capability_result") throw std::invalid_argument("unknown pending input kind");
    out = kind == "input" ? ProgramPendingInputKind::Input : ProgramPendingInputKind::CapabilityResult;
  }
};

// A pending input or effect, or null.
template <class Pending>
struct OptionalPending {
  // An absent value is written as an explicit null, so the member is present in the object either
  // way; read turns that null back into an empty optional.
  template <class Style>
  static void write(json& object, const char* name, const std::optional<Pending>& value) {
    object[name] = value ? value->to_json() : json();
  }
  // Null clears out even if it held a value before; anything else must be what the pending class's
  // from_json accepts.
  static void read(const ProgramReader& reader, const char* name, std::optional<Pending>& out) {
    if (reader.any(name).is_null())
      out.reset();
    else
      out = Pending::from_json(reader.any(name));
  }
};

// Steps of the trace: a list of texts.
struct Trace {
  template <class Style>
  static void write(json& object, const char* name, const std::vector<std::string>& value) {
    object[name] = value;
  }
  // Steps are appended in list order and out is not cleared, so it has to come in empty, as it is
  // in a new ProgramResultContent.
  static void read(const ProgramReader& reader, const char* name, std::vector<std::string>& out) {
    for (const auto& step : reader.list(name)) {
      if (!step.is_string()) reader.fail("trace entries are texts");
      out.push_back(step.get<std::string>());
    }
  }
};

}  // namespace
}  // namespace tarvello::program

namespace tarvello::canonical {

// The kind is mapped by PendingKind because, unlike the state, it has no to_string and from_text
// pair.
template <>
struct RecordTable<program::ProgramPendingInputData> {
  using P = program::ProgramPendingInputData;
  static constexpr const char* what = "pending input";
  static constexpr auto fields = std::make_tuple(
      field("operation_id", &P::operation_id), field("call_id", &P::call_id),
      field<program::PendingKind>("kind", &P::kind), field("state", &P::state), field("payload", &P::payload),
      field("result_schema", &P::result_schema), field("expires_at_unix_ms", &P::expires_at_unix_ms));
};

// The same members as a pending input, except that effect_id takes the place of kind.
template <>
struct RecordTable<program::ProgramPendingEffectData> {
  using P = program::ProgramPendingEffectData;
  static constexpr const char* what = "pending effect";
  static constexpr auto fields =
      std::make_tuple(field("operation_id", &P::operation_id), field("call_id", &P::call_id),
                      field("effect_id", &P::effect_id), field("state", &P::state), field("payload", &P::payload),
                      field("result_schema", &P::result_schema), field("expires_at_unix_ms", &P::expires_at_unix_ms));
};

// provider_outcome and provider_cause are left out, so they do not survive a round trip; an
// exception_ptr holds a live exception object, which has no JSON form.
template <>
struct RecordTable<program::ProgramFailure> {
  using F = program::ProgramFailure;
  static constexpr const char* what = "program failure";
  static constexpr auto fields =
      std::make_tuple(field("code", &F::code), field("message", &F::message), field("operation_id", &F::operation_id),
                      field("core_node", &F::core_node), field<program::ProgramRules::Cut32>("attempts", &F::attempts),
                      field("witness", &F::witness));
};

template <>
struct RecordTable<program::CoreCheckpointIdentity> {
  using C = program::CoreCheckpointIdentity;
  static constexpr const char* what = "core checkpoint identity";
  static constexpr auto fields =
      std::make_tuple(field("core_name", &C::core_name), field("core_generation_id", &C::core_generation_id),
                      field("core_thread_id", &C::core_thread_id), field("checkpoint_id", &C::checkpoint_id),
                      field<program::ProgramRules::Cut32>("checkpoint_schema_version", &C::checkpoint_schema_version));
};

// The two pending members are classes that keep their data private, so OptionalPending goes
// through their to_json and from_json instead of a table of their own.
template <>
struct RecordTable<program::ProgramInterrupt> {
  using I = program::ProgramInterrupt;
  static constexpr const char* what = "program interrupt";
  static constexpr auto fields = std::make_tuple(
      field("core_node", &I::core_node), field("value", &I::value),
      field<program::OptionalPending<program::ProgramPendingInput>>("pending_input", &I::pending_input),
      field<program::OptionalPending<program::ProgramPendingEffect>>("pending_effect", &I::pending_effect));
};

}  // namespace tarvello::canonical

namespace tarvello::program {
namespace {

using R = ProgramResultContent;
// provider_budget_authority is not listed here, so it has no part in the text or the id, and a
// parsed result has it empty. The trace needs its own rule to check that its entries are texts.
constexpr auto kResult = identified_record<R>(
    "tarvello.program_result/1", "result", true,
    std::make_tuple(canonical::field("status", &R::status), canonical::field("run_id", &R::run_id),
                    canonical::field("program_version_id", &R::program_version_id),
                    canonical::field("bundle_id", &R::bundle_id), canonical::field("operation_id", &R::operation_id),
                    canonical::field("attempt", &R::attempt), canonical::field("checkpoint", &R::checkpoint),
                    canonical::field("interrupt", &R::interrupt), canonical::field("output", &R::output),
                    canonical::field("usage", &R::usage), canonical::field("remaining_budget", &R::remaining_budget),
                    canonical::field<Trace>("execution_trace", &R::execution_trace),
                    canonical::field("failure", &R::failure)));

using A = ProgramActivationData;
// The whole of ProgramActivationData is listed, so a change of generation alone, say from 3 to 4,
// changes the record.
constexpr auto kActivation =
    identified_record<A>("tarvello.program_activation/1", "activation", false,
                         std::make_tuple(canonical::field("owner_scope", &A::owner_scope),
                                         canonical::field("active_version_id", &A::active_version_id),
                                         canonical::field("generation", &A::generation),
                                         canonical::field("policy_snapshot_hash", &A::policy_snapshot_hash)));

// A pending record's canonical text: its members and its format.
std::string pending_text(json object, const char* format) {
  // The object is a copy taken by value, so the format is added here without showing up in the
  // JSON that an interrupt nests.
  object["format"] = format;
  return canonical::write(object);
}

}  // namespace

// The name comes from the list at the top by position: Expired has the value 2 and gives the third
// name, "expired".
std::string_view to_string(ProgramPendingState state) { return json_name(state); }
void from_text(std::string_view text, ProgramPendingState& out) {
  out = from_json_name<ProgramPendingState>(text, "pending state");
}

// Compares the same members that the record table writes, so a failure can equal the copy read
// back from its text although that copy has lost its provider details.
bool ProgramFailure::operator==(const ProgramFailure& o) const {
  return code == o.code && message == o.message && operation_id == o.operation_id && core_node == o.core_node &&
         attempts == o.attempts && witness == o.witness;
}

// --- pending input and effect

ProgramPendingInput::ProgramPendingInput(std::string operation_id, std::string call_id, ProgramPendingInputKind kind,
                                         ProgramPendingState state, json payload, json result_schema,
                                         std::optional<std::uint64_t> expires_at_unix_ms)
    : d_{std::move(operation_id),  std::move(call_id), kind, state, std::move(payload),
         std::move(result_schema), expires_at_unix_ms} {}

// Gives the bare members without a format, the shape that from_json takes and that an interrupt
// embeds.
json ProgramPendingInput::to_json() const { return table_json(d_); }

// The table fills a plain data struct first, which is then wrapped, so the class needs no empty
// state of its own.
ProgramPendingInput ProgramPendingInput::from_json(const json& v) {
  return ProgramPendingInput(table_from<ProgramPendingInputData>(v));
}

// The format name is what marks a standalone pending input; the effect's text carries a different
// one, since the two records share most of their members.
std::string ProgramPendingInput::serialize_canonical() const {
  return pending_text(to_json(), "tarvello.program_pending_input/1");
}

ProgramPendingEffect::ProgramPendingEffect(std::string operation_id, std::string call_id, std::string effect_id,
                                           ProgramPendingState state, json payload, json result_schema,
                                           std::optional<std::uint64_t> expires_at_unix_ms)
    : d_{std::move(operation_id), std::move(call_id),       std::move(effect_id), state,
         std::move(payload),      std::move(result_schema), expires_at_unix_ms} {}

json ProgramPendingEffect::to_json() const { return table_json(d_); }

ProgramPendingEffect ProgramPendingEffect::from_json(const json& v) {
  return ProgramPendingEffect(table_from<ProgramPendingEffectData>(v));
}

std::string ProgramPendingEffect::serialize_canonical() const {
  return pending_text(to_json(), "tarvello.program_pending_effect/1");
}

// --- result

ProgramResult::ProgramResult(ProgramResultContent content) : c_(std::move(content)), id_(kResult.id_of(c_)) {}

// Reuses the id computed at construction, which still fits because the class offers no way to edit
// its content.
std::string ProgramResult::serialize_canonical() const { return kResult.text(c_, id_); }

ProgramResult ProgramResult::parse(std::string_view text) { return kResult.parse<ProgramResult>(text); }

// --- activation

ProgramActivation::ProgramActivation(std::string owner_scope, std::string active_version_id, std::uint64_t generation,
                                     std::string policy_snapshot_hash)
    : ProgramActivation(ProgramActivationData{std::move(owner_scope), std::move(active_version_id), generation,
                                              std::move(policy_snapshot_hash)}) {}

// The other constructor delegates here, so the id is computed in one place however the activation
// is made.
ProgramActivation::ProgramActivation(ProgramActivationData data) : d_(std::move(data)), id_(kActivation.id_of(d_)) {}

ProgramActivation ProgramActivation::parse(std::string_view text) { return kActivation.parse<ProgramActivation>(text); }

std::string ProgramActivation::serialize_canonical() const { return kActivation.text(d_, id_); }

}  // namespace tarvello::program
