#include "engine/core/hooks/hook_definition.h"

#include <utility>

#include "engine/core/canonical/canonical_json.h"
#include "engine/core/canonical/record_checks.h"
#include "engine/core/canonical/record_table.h"
#include "engine/core/hooks/hook_events.h"

namespace tarvello {
namespace {

constexpr std::string_view kRecord = "hook_definition";
constexpr std::uint64_t kVersion = 1;
// Deeper predicates are refused: evaluation and writing recurse.
constexpr int kMaxPredicateDepth = 64;

using canonical::refuse;

using Mapper = HookInputMapper;
constexpr auto kMapperFields =
    std::make_tuple(canonical::field("kind", &Mapper::kind), canonical::field("json_pointer", &Mapper::json_pointer),
                    canonical::field("value_template", &Mapper::value_template),
                    canonical::field("host_mapper_id", &Mapper::host_mapper_id));

void check_depth(const HookPredicate& p, int depth) {
  if (depth > kMaxPredicateDepth) refuse(kRecord, "the predicate nests too deeply");
  for (const auto& child : p.children) check_depth(child, depth + 1);
}

// Runs after sealing: its messages quote the pointer, then known to be text.
void check_predicate(const HookPredicate& p) {
  const std::size_t n = p.children.size();
  switch (p.kind) {
    case HookPredicateKind::True:
      if (n != 0) refuse(kRecord, "a True predicate has no children");
      break;
    case HookPredicateKind::All:
    case HookPredicateKind::Any:
      if (n == 0)
        refuse(kRecord, std::string("an ") + (p.kind == HookPredicateKind::All ? "All" : "Any") +
                            " predicate needs at least one child");
      break;
    case HookPredicateKind::Not:
      if (n != 1) refuse(kRecord, "a Not predicate needs exactly one child");
      break;
    case HookPredicateKind::Equals:
    case HookPredicateKind::Exists:
      if (n != 0) refuse(kRecord, "an Equals or Exists predicate has no children");
      if (!valid_json_pointer(p.pointer))
        refuse(kRecord, "the predicate pointer '" + p.pointer + "' is not a JSON pointer");
      break;
  }
  for (const auto& child : p.children) check_predicate(child);
}

void check_mapper(const HookInputMapper& m) {
  if (m.kind == HookInputMapperKind::JsonPointer && !valid_json_pointer(m.json_pointer))
    refuse(kRecord, "the input mapper pointer '" + m.json_pointer + "' is not a JSON pointer");
  if (m.kind == HookInputMapperKind::HostMapper && m.host_mapper_id.empty())
    refuse(kRecord, "a HostMapper input mapper needs its host_mapper_id");
}

json predicate_to_json(const HookPredicate& p) {
  json children = json::array();
  for (const auto& child : p.children) children.push_back(predicate_to_json(child));
  return json{{"kind", std::string(canonical::enum_name(p.kind))},
              {"field", std::string(canonical::enum_name(p.field))},
              {"pointer", p.pointer},
              {"value", p.value},
              {"children", std::move(children)}};
}

HookPredicate predicate_from_json(const json& object) {
  if (!object.is_object()) refuse(kRecord, "a predicate must be an object");
  auto member = [&](const char* name) -> const json& {
    auto it = object.find(name);
    if (it == object.end()) refuse(kRecord, std::string("predicate member '") + name + "' is missing");
    return *it;
  };
  if (object.size() != 5) refuse(kRecord, "a predicate has exactly kind, field, pointer, value and children");
  HookPredicate p;
  const json& kind = member("kind");
  const json& field = member("field");
  const json& pointer = member("pointer");
  const json& children = member("children");
  if (!kind.is_string() || !field.is_string() || !pointer.is_string() || !children.is_array())
    refuse(kRecord, "a predicate member has the wrong type");
  p.kind = canonical::enum_from_name<HookPredicateKind>(kind.get<std::string>());
  p.field = canonical::enum_from_name<RuntimeEventField>(field.get<std::string>());
  p.pointer = pointer.get<std::string>();
  p.value = member("value");
  for (const auto& child : children) p.children.push_back(predicate_from_json(child));
  return p;
}

}  // namespace

HookDefinition::HookDefinition(HookDefinitionData data) : data_(std::move(data)) {
  json object = canonical::record_header(kRecord, kVersion);
  object["definition_id"] = data_.definition_id;
  object["priority"] = data_.priority;
  object["phase"] = std::string(canonical::enum_name(data_.phase));
  object["delivery"] = std::string(canonical::enum_name(data_.delivery));
  object["failure_mode"] = std::string(canonical::enum_name(data_.failure_mode));
  object["idempotency"] = std::string(canonical::enum_name(data_.idempotency));
  object["effect"] = std::string(canonical::enum_name(data_.effect));
  object["target_id"] = data_.target_id;
  object["required_capabilities"] = data_.required_capabilities;  // a set: sorted, distinct
  check_depth(data_.predicate, 1);
  object["predicate"] = predicate_to_json(data_.predicate);
  json mapper = json::object();
  canonical::write_fields(mapper, data_.input_mapper, kMapperFields);
  object["input_mapper"] = std::move(mapper);
  canonical_ = canonical::seal(kRecord, object).canonical;
  canonical::require_text(kRecord, "definition_id", data_.definition_id);
  canonical::require_text(kRecord, "target_id", data_.target_id);
  check_predicate(data_.predicate);
  check_mapper(data_.input_mapper);
}

HookDefinition HookDefinition::create(HookDefinitionData data) { return HookDefinition(std::move(data)); }

HookDefinition HookDefinition::parse(std::string_view text) {
  json object = canonical::read(text);
  canonical::FieldReader fields(object, kRecord, kVersion);
  HookDefinitionData data;
  data.definition_id = fields.text("definition_id");
  std::uint64_t priority = fields.unsigned_number("priority");
  if (priority > 0xFFFFFFFFu) refuse(kRecord, "priority must fit 32 bits");
  data.priority = static_cast<std::uint32_t>(priority);
  data.phase = fields.enumeration<HookPhase>("phase");
  data.delivery = fields.enumeration<HookDelivery>("delivery");
  data.failure_mode = fields.enumeration<HookFailureMode>("failure_mode");
  data.idempotency = fields.enumeration<HookIdempotency>("idempotency");
  data.effect = fields.enumeration<ToolEffectClass>("effect");
  data.target_id = fields.text("target_id");
  for (auto& capability : fields.texts("required_capabilities")) data.required_capabilities.insert(capability);
  try {
    data.predicate = predicate_from_json(fields.any("predicate"));
  } catch (const std::invalid_argument& e) {
    refuse(kRecord, e.what());
  }
  canonical::FieldReader mapper(fields.any("input_mapper"), "hook_definition input_mapper",
                                canonical::FieldReader::NoHeader{});
  canonical::read_fields(mapper, data.input_mapper, kMapperFields);
  mapper.finish();
  fields.finish();
  HookDefinition definition(std::move(data));
  if (definition.canonical_ != text) refuse(kRecord, "text is not the definition's canonical text");
  return definition;
}

}  // namespace tarvello
