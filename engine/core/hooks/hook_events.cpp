/*
 * Decides whether a runtime event satisfies a hook's predicate, derives the target's input from
 * that event, and builds the receipt of an execution attempt. Predicates and mappers both reach
 * the event data through one lookup that treats a missing place and an unusable pointer alike, so
 * they yield false or null instead of throwing. Receipts are sealed once on construction and then
 * checked for consistency.
 */
#include "engine/core/hooks/hook_events.h"

#include <utility>

#include "engine/core/canonical/canonical_json.h"
#include "engine/core/canonical/record_table.h"
#include "engine/core/canonical/record_checks.h"

namespace tarvello {
namespace {

constexpr std::string_view kReceipt = "hook_execution_receipt";

using Receipt = HookExecutionReceiptData;
constexpr auto kReceiptFields = std::make_tuple(
    canonical::field("invocation_id", &Receipt::invocation_id), canonical::field("attempt", &Receipt::attempt),
    canonical::field("status", &Receipt::status), canonical::field("execution_id", &Receipt::execution_id),
    canonical::field("completed", &Receipt::completed), canonical::field("success", &Receipt::success),
    canonical::field("message", &Receipt::message), canonical::field("error", &Receipt::error));

// The result points into data, so it lives only as long as the event. A JSON null that is there
// gives a non-null pointer, which keeps it apart from a missing place.
const json* at_pointer(const json& data, const std::string& pointer) {
  try {
    json::json_pointer p(pointer);
    if (!data.contains(p)) return nullptr;
    return &data.at(p);
  } catch (const json::exception&) {
    return nullptr;
  }
}

// An empty text field counts as absent, so Equals against "" never holds for Type, OwnerScope or
// RunId. A null found at a data pointer counts as present.
json field_value(const HookPredicate& p, const RuntimeEvent& event, bool& present) {
  present = true;
  switch (p.field) {
    case RuntimeEventField::Type: present = !event.type.empty(); return event.type;
    case RuntimeEventField::OwnerScope: present = !event.owner_scope.empty(); return event.owner_scope;
    case RuntimeEventField::RunId: present = !event.run_id.empty(); return event.run_id;
    case RuntimeEventField::DataPointer: {
      const json* found = at_pointer(event.data, p.pointer);
      present = found != nullptr;
      return found ? *found : json();
    }
  }
  present = false;
  return json();
}

// Replaces whole strings only and keeps the JSON type: with data {"n":3}, "{{/n}}" becomes the
// number 3, while "n={{/n}}" stays as it is. Inserted values are not filled again.
json fill_template(const json& value, const RuntimeEvent& event) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text.size() >= 4 && text.rfind("{{", 0) == 0 && text.compare(text.size() - 2, 2, "}}") == 0) {
      std::string name = text.substr(2, text.size() - 4);
      if (name == "type") return event.type;
      if (name == "owner_scope") return event.owner_scope;
      if (name == "run_id") return event.run_id;
      // An empty name, from "{{}}", is the root pointer and gives the whole event data.
      if (name.empty() || name[0] == '/') {
        const json* found = at_pointer(event.data, name);
        return found ? *found : json();
      }
    }
    // Ordinary text ends up here, and so does an unknown name such as "{{user}}", which is kept
    // literally.
    return value;
  }
  if (value.is_array() || value.is_object()) {
    json out = value;
    // Iterating an object visits its values, so placeholders in member names are left alone.
    for (auto it = out.begin(); it != out.end(); ++it) *it = fill_template(*it, event);
    return out;
  }
  return value;
}

}  // namespace

bool valid_json_pointer(std::string_view pointer) noexcept {
  if (pointer.empty()) return true;
  if (pointer.front() != '/') return false;
  // "/a~1b" passes; "/a~" and "/a~2" do not. The end test comes first so that the next character
  // is read only when there is one.
  for (std::size_t i = 0; i < pointer.size(); ++i)
    if (pointer[i] == '~' && (i + 1 == pointer.size() || (pointer[i + 1] != '0' && pointer[i + 1] != '1')))
      return false;
  return true;
}

bool evaluate(const HookPredicate& p, const RuntimeEvent& event) {
  switch (p.kind) {
    case HookPredicateKind::True: return true;
    case HookPredicateKind::All:
      for (const auto& child : p.children)
        if (!evaluate(child, event)) return false;
      return true;
    case HookPredicateKind::Any:
      for (const auto& child : p.children)
        if (evaluate(child, event)) return true;
      return false;
    // The size test protects children[0], as a predicate can be evaluated without having gone
    // through HookDefinition.
    case HookPredicateKind::Not: return p.children.size() == 1 && !evaluate(p.children[0], event);
    case HookPredicateKind::Equals: {
      bool present = false;
      json value = field_value(p, event, present);
      // The comparison is by JSON value: 1 equals 1.0, but not the string "1".
      return present && value == p.value;
    }
    case HookPredicateKind::Exists: {
      bool present = false;
      field_value(p, event, present);
      return present;
    }
  }
  return false;
}

json map_input(const HookInputMapper& mapper, const RuntimeEvent& event) {
  switch (mapper.kind) {
    case HookInputMapperKind::JsonPointer: {
      // A missing place is no error: the target gets null as its input.
      const json* found = at_pointer(event.data, mapper.json_pointer);
      return found ? *found : json();
    }
    case HookInputMapperKind::Template: return fill_template(mapper.value_template, event);
    case HookInputMapperKind::HostMapper:
      // The host's mapper is not called here; the result is the event it is to work on.
      return json{
          {"type", event.type}, {"owner_scope", event.owner_scope}, {"run_id", event.run_id}, {"data", event.data}};
  }
  return json();
}

HookExecutionReceipt::HookExecutionReceipt(HookExecutionReceiptData data) : data_(std::move(data)) {
  sealed_ = canonical::seal(kReceipt, 1, data_, kReceiptFields);
  canonical::require_text(kReceipt, "invocation_id", data_.invocation_id);
  // Refuses both mismatches: success with Failed, and Succeeded without success. The completed
  // flag is not tied to either.
  if (data_.success != (data_.status == HookExecutionStatus::Succeeded))
    canonical::refuse(kReceipt, "success must be true exactly when the status is Succeeded");
}

HookExecutionReceipt HookExecutionReceipt::create(HookExecutionReceiptData data) {
  return HookExecutionReceipt(std::move(data));
}

}  // namespace tarvello
