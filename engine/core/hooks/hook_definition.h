#pragma once
// Lifecycle hook definitions: which phase a hook runs at, how it is delivered
// and what its failure means, which target it calls with which capabilities
// and effect, a predicate over the runtime event that selects it, and how the
// target's input is derived from the event.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "engine/core/canonical/record_table.h"
#include "engine/core/canonical/record_fields.h"
#include "sdk/core/enums.h"
#include "engine/core/base/json.h"
#include "engine/core/base/record_list.h"

namespace tarvello {

enum class HookPhase : std::uint8_t {
  MessageAdmitted,
  BeforeProviderRequest,
  AfterProviderResponse,
  BeforeToolExecution,
  AfterToolExecution,
  CheckpointPublished,
  BeforeTerminalPublication,
  RunFailed,
  RunCancelled,
};

// A blocking-mandatory hook runs before its phase goes on; a durable
// observational one is journaled but never holds the phase up.
enum class HookDelivery : std::uint8_t { BlockingMandatory, DurableObservational };
enum class HookFailureMode : std::uint8_t { FailClosed, Continue };
// Idempotent hooks are retried after a failure; the others run once.
enum class HookIdempotency : std::uint8_t { Idempotent, NonIdempotent };
enum class HookPredicateKind : std::uint8_t { True, All, Any, Not, Equals, Exists };
enum class RuntimeEventField : std::uint8_t { Type, OwnerScope, RunId, DataPointer };
enum class HookInputMapperKind : std::uint8_t { JsonPointer, Template, HostMapper };
// Ordered from no effect to the widest; a target's contract bounds the effect
// of the hooks that call it.
enum class ToolEffectClass : std::uint8_t { Unknown, ReadOnly, ExternalRead, WorkspaceWrite, ExternalWrite };

// True: always. All / Any: of one or more children. Not: of exactly one
// child. Equals: the field equals value. Exists: the field is present (for
// the text fields, not empty). The DataPointer field is the event data at
// pointer, a JSON pointer.
struct HookPredicate {
  HookPredicateKind kind = HookPredicateKind::True;
  RuntimeEventField field = RuntimeEventField::Type;
  std::string pointer;
  json value;
  // Each child lives on its own, so a reference to one stays valid when the
  // list is replaced.
  RecordList<HookPredicate> children;
};

// JsonPointer: the event data at json_pointer (null when absent). Template:
// value_template with every string "{{/pointer}}" replaced by the event data
// at that pointer and "{{type}}", "{{owner_scope}}", "{{run_id}}" by those
// event fields. HostMapper: a mapper of the host named host_mapper_id, given
// the whole event.
struct HookInputMapper {
  HookInputMapperKind kind = HookInputMapperKind::JsonPointer;
  std::string json_pointer;
  json value_template;
  std::string host_mapper_id;
};

struct HookDefinitionData {
  std::string definition_id;
  std::uint32_t priority = 0;
  HookPhase phase = HookPhase::MessageAdmitted;
  HookDelivery delivery = HookDelivery::BlockingMandatory;
  HookFailureMode failure_mode = HookFailureMode::FailClosed;
  HookIdempotency idempotency = HookIdempotency::Idempotent;
  ToolEffectClass effect = ToolEffectClass::ReadOnly;
  std::string target_id;
  std::set<std::string> required_capabilities;
  HookPredicate predicate;
  HookInputMapper input_mapper;
};

// A validated definition; its id is its definition_id.
class HookDefinition {
 public:
  // Refuses an empty definition_id or target_id, out-of-range enumerations,
  // malformed predicates (All and Any without children, Not without exactly
  // one, True with any, a JSON pointer that does not parse) and mappers (a
  // bad JSON pointer, a HostMapper without its id), and text that is not UTF-8.
  static HookDefinition create(HookDefinitionData data);
  static HookDefinition parse(std::string_view text);

  const std::string& id() const { return data_.definition_id; }
  const HookDefinitionData& data() const { return data_; }
  std::string serialize_canonical() const { return canonical_; }

 private:
  explicit HookDefinition(HookDefinitionData data);

  HookDefinitionData data_;
  std::string canonical_;
};

}  // namespace tarvello

OVRA_ENUM_NAMES(tarvello::HookPhase, "MessageAdmitted", "BeforeProviderRequest", "AfterProviderResponse",
                "BeforeToolExecution", "AfterToolExecution", "CheckpointPublished", "BeforeTerminalPublication",
                "RunFailed", "RunCancelled")
OVRA_ENUM_NAMES(tarvello::HookDelivery, "BlockingMandatory", "DurableObservational")
OVRA_ENUM_NAMES(tarvello::HookFailureMode, "FailClosed", "Continue")
OVRA_ENUM_NAMES(tarvello::HookIdempotency, "Idempotent", "NonIdempotent")
OVRA_ENUM_NAMES(tarvello::HookPredicateKind, "True", "All", "Any", "Not", "Equals", "Exists")
OVRA_ENUM_NAMES(tarvello::RuntimeEventField, "Type", "OwnerScope", "RunId", "DataPointer")
OVRA_ENUM_NAMES(tarvello::HookInputMapperKind, "JsonPointer", "Template", "HostMapper")
OVRA_ENUM_NAMES(tarvello::ToolEffectClass, "Unknown", "ReadOnly", "ExternalRead", "WorkspaceWrite", "ExternalWrite")

namespace tarvello::canonical {

template <>
struct RecordTable<HookInputMapper> {
  using M = HookInputMapper;
  static constexpr const char* what = "hook_definition input_mapper";
  static constexpr auto fields =
      std::make_tuple(field("kind", &M::kind), field("json_pointer", &M::json_pointer),
                      field("value_template", &M::value_template), field("host_mapper_id", &M::host_mapper_id));
};

}  // namespace tarvello::canonical
