/*
 * Separates plain structs, which a caller fills freely, from classes that wrap them and hand out
 * read-only views. A result or activation computes its id once from the finished content, so a
 * change means building a new object from a new struct. Pending inputs and effects follow the same
 * wrapping but carry no id, and travel inside the interrupt of a result. The reference accessors
 * point into their object and are valid only as long as it lives.
 */
#pragma once
// What a program run produces: its terminal result, the interrupt that pauses
// it with the input it waits for, the failure that ends it, the identity of
// the core checkpoint it stopped at, and the catalog's activation record.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/base/json.h"
#include "engine/core/base/provider_outcome.h"
#include "engine/core/base/usage_accumulator.h"
#include "engine/program/program_types.h"

namespace tarvello::program {

// A new kind also needs its own text in the rule that writes and reads this enum, which knows just
// these two.
enum class ProgramPendingInputKind : std::uint8_t { Input = 0, CapabilityResult = 1 };
// The JSON names are listed in the order of these values, so a new state must take the same
// position in both places.
enum class ProgramPendingState : std::uint8_t { Awaiting = 0, Consumed = 1, Expired = 2, Cancelled = 3, Ambiguous = 4 };
enum class ProgramActivationResult : std::uint8_t { Activated = 0, AlreadyPresent = 1, Conflict = 2 };

std::string_view to_string(ProgramPendingState state);
void from_text(std::string_view text, ProgramPendingState& out);  // "unknown pending state '<text>'"

// The members up to witness are the stored part. The last two exist only in memory, so code that
// needs them has to use the original failure and not one parsed from text.
struct ProgramFailure {
  std::string code;
  std::string message;
  std::string operation_id;
  std::string core_node;
  std::uint32_t attempts = 0;
  // Null until it is set, as a default json value is.
  json witness;
  ProviderOutcome provider_outcome;   // may be empty
  std::exception_ptr provider_cause;  // the error that ended the run, when there is one

  // provider_outcome and provider_cause are not compared.
  bool operator==(const ProgramFailure& other) const;
};

struct CoreCheckpointIdentity {
  std::string core_name;
  std::string core_generation_id;
  std::string core_thread_id;
  std::string checkpoint_id;
  std::uint32_t checkpoint_schema_version = 0;
};

// Input to the wrapping class and the target that from_json fills. The defaults describe a plain
// input that is still awaited.
struct ProgramPendingInputData {
  std::string operation_id;
  std::string call_id;
  ProgramPendingInputKind kind = ProgramPendingInputKind::Input;
  ProgramPendingState state = ProgramPendingState::Awaiting;
  json payload;
  json result_schema;
  // Milliseconds since the Unix epoch, so 1000 is one second after it. An empty optional is
  // different from 0, which is a point in time.
  std::optional<std::uint64_t> expires_at_unix_ms;
};

// Immutable from outside: moving from Awaiting to Consumed means building another object with the
// new state. The constructors store what they get and do not check that kind, state and payload
// fit together.
class ProgramPendingInput {
 public:
  ProgramPendingInput(std::string operation_id, std::string call_id, ProgramPendingInputKind kind,
                      ProgramPendingState state, json payload, json result_schema,
                      std::optional<std::uint64_t> expires_at_unix_ms);
  explicit ProgramPendingInput(ProgramPendingInputData data) : d_(std::move(data)) {}
  const std::string& operation_id() const noexcept { return d_.operation_id; }
  const std::string& call_id() const noexcept { return d_.call_id; }
  ProgramPendingInputKind kind() const noexcept { return d_.kind; }
  ProgramPendingState state() const noexcept { return d_.state; }
  const json& payload() const noexcept { return d_.payload; }
  const json& result_schema() const noexcept { return d_.result_schema; }
  std::optional<std::uint64_t> expires_at_unix_ms() const noexcept { return d_.expires_at_unix_ms; }
  json to_json() const;
  static ProgramPendingInput from_json(const json& value);
  std::string serialize_canonical() const;

 private:
  ProgramPendingInputData d_;
};

// The counterpart of ProgramPendingInputData for an effect: it is named by an effect_id and has no
// kind.
struct ProgramPendingEffectData {
  std::string operation_id;
  std::string call_id;
  std::string effect_id;
  ProgramPendingState state = ProgramPendingState::Awaiting;
  json payload;
  json result_schema;
  std::optional<std::uint64_t> expires_at_unix_ms;
};

// Follows the rules of ProgramPendingInput: no setters, no checks in the constructors, and a state
// change made by building a new object.
class ProgramPendingEffect {
 public:
  ProgramPendingEffect(std::string operation_id, std::string call_id, std::string effect_id, ProgramPendingState state,
                       json payload, json result_schema, std::optional<std::uint64_t> expires_at_unix_ms);
  explicit ProgramPendingEffect(ProgramPendingEffectData data) : d_(std::move(data)) {}
  const std::string& operation_id() const noexcept { return d_.operation_id; }
  const std::string& call_id() const noexcept { return d_.call_id; }
  const std::string& effect_id() const noexcept { return d_.effect_id; }
  ProgramPendingState state() const noexcept { return d_.state; }
  const json& payload() const noexcept { return d_.payload; }
  const json& result_schema() const noexcept { return d_.result_schema; }
  std::optional<std::uint64_t> expires_at_unix_ms() const noexcept { return d_.expires_at_unix_ms; }
  json to_json() const;
  static ProgramPendingEffect from_json(const json& value);
  // Adds the format name to what to_json gives, so from_json is the partner of to_json and not of
  // this text.
  std::string serialize_canonical() const;

 private:
  ProgramPendingEffectData d_;
};

// The two optionals are independent: the type allows both, one or neither, and an empty one is
// written as null.
struct ProgramInterrupt {
  std::string core_node;
  json value;
  std::optional<ProgramPendingInput> pending_input;
  std::optional<ProgramPendingEffect> pending_effect;
};

// Everything a result is built from. The status starts as Completed, so a run that ended in
// another way must set it explicitly, and attempts count from 1.
struct ProgramResultContent {
  ProgramTerminalStatus status = ProgramTerminalStatus::Completed;
  std::string run_id;
  std::string program_version_id;
  std::string bundle_id;
  std::string operation_id;
  std::uint64_t attempt = 1;
  std::optional<CoreCheckpointIdentity> checkpoint;
  std::optional<ProgramInterrupt> interrupt;
  // Kept in memory for the holder of the result; it is not part of the result's text.
  std::optional<UsageAccumulator::AuthoritySnapshot> provider_budget_authority;
  json output;
  ProgramUsage usage;
  RunBudget remaining_budget;
  std::vector<std::string> execution_trace;
  std::optional<ProgramFailure> failure;
};

class ProgramResult {
 public:
  // Takes the content by value, so a caller that is done with it can move it in. The id is
  // computed here, after which the content stays fixed.
  explicit ProgramResult(ProgramResultContent content);
  static ProgramResult parse(std::string_view text);

  const std::string& id() const noexcept { return id_; }
  ProgramTerminalStatus status() const noexcept { return c_.status; }
  const std::string& run_id() const noexcept { return c_.run_id; }
  const std::string& program_version_id() const noexcept { return c_.program_version_id; }
  const std::string& bundle_id() const noexcept { return c_.bundle_id; }
  const std::string& operation_id() const noexcept { return c_.operation_id; }
  std::uint64_t attempt() const noexcept { return c_.attempt; }
  const std::optional<CoreCheckpointIdentity>& checkpoint() const noexcept { return c_.checkpoint; }
  const std::optional<ProgramInterrupt>& interrupt() const noexcept { return c_.interrupt; }
  const std::optional<UsageAccumulator::AuthoritySnapshot>& provider_budget_authority() const noexcept {
    return c_.provider_budget_authority;
  }
  const json& output() const noexcept { return c_.output; }
  const ProgramUsage& usage() const noexcept { return c_.usage; }
  const RunBudget& remaining_budget() const noexcept { return c_.remaining_budget; }
  const std::vector<std::string>& execution_trace() const noexcept { return c_.execution_trace; }
  const std::optional<ProgramFailure>& failure() const noexcept { return c_.failure; }
  std::string serialize_canonical() const;

 private:
  // Must stay declared before id_: members are initialized in declaration order, and the
  // constructor computes id_ from c_.
  ProgramResultContent c_;
  std::string id_;
};

struct ProgramActivationData {
  std::string owner_scope;
  std::string active_version_id;
  std::uint64_t generation = 0;
  std::string policy_snapshot_hash;
};

class ProgramActivation {
 public:
  // Packs its arguments into the data struct and delegates to the constructor below.
  ProgramActivation(std::string owner_scope, std::string active_version_id, std::uint64_t generation,
                    std::string policy_snapshot_hash);
  explicit ProgramActivation(ProgramActivationData data);
  static ProgramActivation parse(std::string_view text);
  const std::string& owner_scope() const noexcept { return d_.owner_scope; }
  const std::string& active_version_id() const noexcept { return d_.active_version_id; }
  std::uint64_t generation() const noexcept { return d_.generation; }
  const std::string& policy_snapshot_hash() const noexcept { return d_.policy_snapshot_hash; }
  const std::string& id() const noexcept { return id_; }
  std::string serialize_canonical() const;

 private:
  // Declared before id_ for the same reason as in ProgramResult: the id is computed from it during
  // initialization.
  ProgramActivationData d_;
  std::string id_;
};

}  // namespace tarvello::program
