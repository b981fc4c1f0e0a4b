/*
 * Turns hook definitions into canonical JSON text and back, refusing malformed ones. Creating and
 * parsing both end in the private constructor, which seals the data through the field table and
 * then checks what the table does not express: non-empty ids, the shape of the predicate tree and
 * the mapper's pointer or id. Parsing also compares the given text with the canonical text rebuilt
 * from it, so a definition has one accepted spelling. The small structs before the table convert
 * the fields that need their own rules.
 */
#include "engine/core/hooks/hook_definition.h"

#include <utility>

#include "engine/core/canonical/canonical_json.h"
#include "engine/core/canonical/record_table.h"
#include "engine/core/canonical/record_checks.h"
#include "engine/core/hooks/hook_events.h"

namespace tarvello {
namespace {

constexpr std::string_view kRecord = "hook_definition";
constexpr std::uint64_t kVersion = 1;
// Deeper predicates are refused: evaluation and writing recurse.
constexpr int kMaxPredicateDepth = 64;

using canonical::refuse;

// The root counts as depth 1, so 64 nested levels pass and a 65th is refused. The refusal also
// bounds this function's own recursion.
void check_depth(const HookPredicate& p, int depth) {
  if (depth > kMaxPredicateDepth) refuse(kRecord, "the predicate nests too deeply");
  for (const auto& child : p.children) check_depth(child, depth + 1);
}

// Runs after sealing: its messages quote the pointer, then known to be text.
void check_predicate(const HookPredicate& p) {
  // The recursion below has no limit of its own: it relies on check_depth, which Predicate::write
  // runs while the data is sealed.
  const std::size_t n = p.children.size();
  switch (p.kind) {
    case HookPredicateKind::True:
      if (n != 0) refuse(kRecord, "a True predicate has no children");
      break;
    case HookPredicateKind::All:
    case HookPredicateKind::Any:
      // evaluate() would find an empty All true for any event and an empty Any true for none, so
      // neither may stand for a forgotten child.
      if (n == 0)
        refuse(kRecord, std::string("an ") + (p.kind == HookPredicateKind::All ? "All" : "Any") +
                            " predicate needs at least one child");
      break;
    case HookPredicateKind::Not:
      // evaluate() answers false for a Not with any other number of children, which would look
      // like an unmet condition instead of a malformed one.
      if (n != 1) refuse(kRecord, "a Not predicate needs exactly one child");
      break;
    case HookPredicateKind::Equals:
    case HookPredicateKind::Exists:
      if (n != 0) refuse(kRecord, "an Equals or Exists predicate has no children");
      // Checked whatever the field is, so an Equals on Type needs a well-formed pointer too; the
      // default empty one passes.
      if (!valid_json_pointer(p.pointer))
        refuse(kRecord, "the predicate pointer '" + p.pointer + "' is not a JSON pointer");
      break;
  }
  for (const auto& child : p.children) check_predicate(child);
}

// Checks just the member that the kind uses. Pointers inside a template are not looked at here;
// fill_template gives null for one that does not parse.
void check_mapper(const HookInputMapper& m) {
  if (m.kind == HookInputMapperKind::JsonPointer && !valid_json_pointer(m.json_pointer))
    refuse(kRecord, "the input mapper pointer '" + m.json_pointer + "' is not a JSON pointer");
  if (m.kind == HookInputMapperKind::HostMapper && m.host_mapper_id.empty())
    refuse(kRecord, "a HostMapper input mapper needs its host_mapper_id");
}

json predicate_to_json(const HookPredicate& p) {
  json children = json::array();
  for (const auto& child : p.children) children.push_back(predicate_to_json(child));
  // All five members are written for every kind, unused ones included, because predicate_from_json
  // demands exactly these five.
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
  // The count and the five lookups together rule out unknown names: with "extra" in place of
  // "children" the count still passes, but the lookup of "children" refuses.
  if (object.size() != 5) refuse(kRecord, "a predicate has exactly kind, field, pointer, value and children");
  HookPredicate p;
  const json& kind = member("kind");
  const json& field = member("field");
  const json& pointer = member("pointer");
  const json& children = member("children");
  // Types are checked before the get calls, whose own type errors are not std::invalid_argument
  // and would slip past the handler in Predicate::read. The value member may be any JSON, so it is
  // not checked.
  if (!kind.is_string() || !field.is_string() || !pointer.is_string() || !children.is_array())
    refuse(kRecord, "a predicate member has the wrong type");
  p.kind = canonical::enum_from_name<HookPredicateKind>(kind.get<std::string>());
  p.field = canonical::enum_from_name<RuntimeEventField>(field.get<std::string>());
  p.pointer = pointer.get<std::string>();
  p.value = member("value");
  for (const auto& child : children) p.children.push_back(predicate_from_json(child));
  return p;
}

// Stored as a count; a larger one is refused in the record's own words.
struct Priority {
  template <class Style>
  static void write(json& object, const char* name, std::uint32_t value) {
    object[name] = value;
  }
  static void read(canonical::FieldReader& fields, const char* name, std::uint32_t& out) {
    std::uint64_t priority = fields.unsigned_number(name);
    // 4294967295 is the largest priority accepted. Without this check 4294967296 would be cast to
    // 0 and sort ahead of the other hooks.
    if (priority > 0xFFFFFFFFu) refuse(kRecord, "priority must fit 32 bits");
    out = static_cast<std::uint32_t>(priority);
  }
};

// A set: written sorted and distinct.
struct Capabilities {
  template <class Style>
  static void write(json& object, const char* name, const std::set<std::string>& value) {
    object[name] = value;
  }
  static void read(canonical::FieldReader& fields, const char* name, std::set<std::string>& out) {
    // Repeats collapse and order is lost here. Text listing "b" before "a" is written back as "a",
    // "b", so it fails the comparison in HookDefinition::parse.
    for (auto& capability : fields.texts(name)) out.insert(capability);
  }
};

struct Predicate {
  template <class Style>
  static void write(json& object, const char* name, const HookPredicate& value) {
    // Has to come before predicate_to_json, which recurses through the children without a limit.
    check_depth(value, 1);
    object[name] = predicate_to_json(value);
  }
  static void read(canonical::FieldReader& fields, const char* name, HookPredicate& out) {
    try {
      out = predicate_from_json(fields.any(name));
    } catch (const std::invalid_argument& e) {
      // Reports an invalid_argument from the nested reading as a refusal of this record, keeping
      // its message.
      refuse(kRecord, e.what());
    }
  }
};

using D = HookDefinitionData;
// The names are the member names of the canonical text, so renaming an entry changes that text and
// stops older text from parsing. The input mapper has its own table in the header.
constexpr auto kFields = std::make_tuple(
    canonical::field("definition_id", &D::definition_id), canonical::field<Priority>("priority", &D::priority),
    canonical::field("phase", &D::phase), canonical::field("delivery", &D::delivery),
    canonical::field("failure_mode", &D::failure_mode), canonical::field("idempotency", &D::idempotency),
    canonical::field("effect", &D::effect), canonical::field("target_id", &D::target_id),
    canonical::field<Capabilities>("required_capabilities", &D::required_capabilities),
    canonical::field<Predicate>("predicate", &D::predicate), canonical::field("input_mapper", &D::input_mapper));

}  // namespace

HookDefinition::HookDefinition(HookDefinitionData data) : data_(std::move(data)) {
  // Sealing comes first because it bounds the predicate's depth before check_predicate recurses.
  // No method changes data_ later, so the stored text keeps matching it.
  canonical_ = canonical::seal(kRecord, kVersion, data_, kFields).canonical;
  canonical::require_text(kRecord, "definition_id", data_.definition_id);
  canonical::require_text(kRecord, "target_id", data_.target_id);
  check_predicate(data_.predicate);
  check_mapper(data_.input_mapper);
}

HookDefinition HookDefinition::create(HookDefinitionData data) { return HookDefinition(std::move(data)); }

HookDefinition HookDefinition::parse(std::string_view text) {
  HookDefinition definition(canonical::parse<HookDefinitionData>(text, kRecord, kVersion, kFields));
  // Catches text that reads well but is spelled differently, for example with extra spaces or
  // unsorted capabilities.
  if (definition.canonical_ != text) refuse(kRecord, "text is not the definition's canonical text");
  return definition;
}

}  // namespace tarvello
