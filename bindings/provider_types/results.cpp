// Results of provider calls: usage and attempt evidence, errors, stop reasons,
// raw wire events, completions, partial completions, failures and outcomes.
// None has a constructor; all are read-only. A record-valued attribute is a
// view that shares ownership of its owner (an aliasing share, so it stays
// valid whatever happens to the Python object it was read from); list-valued
// attributes are new lists of copies.
#include "module/common.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bindings/provider_types/field_access.h"
#include "bindings/provider_types/registration.h"
#include "module/sdk_json.h"
#include "module/text.h"
#include "sdk/core/outcome.h"

namespace tarvello::pybind::provider_types {
namespace {

// Exposes a finished provider call to Python as a tree of read-only records. The root is
// ProviderOutcome, which looks into a shared variant and hands out a copy of the completion or
// failure it finds there. From that copy downwards, attributes are read through three kinds of
// getter: value_of for plain values and lists, view_of or optional_view_of for nested records, and
// json_of for wire JSON. The views need the shared_ptr holder declared here, because they extend
// the life of the object that contains them.
template <class T>
using Class = py::class_<T, std::shared_ptr<T>>;

// Builds a getter for an optional nested record. The getter takes the owner as a shared_ptr and
// not as a reference, since it needs the owner's reference count to build the view. An empty field
// gives nullopt, which Python sees as None.
template <class Owner, class Field>
auto optional_view_of(std::optional<Field> Owner::*field) {
  return [field](const std::shared_ptr<Owner>& self) -> std::optional<std::shared_ptr<Field>> {
    // Binds by reference on purpose: the address taken below must lie inside the owner, and a
    // copied optional would be gone when the getter returns. The get() is needed because
    // shared_ptr has no ->* operator.
    auto& slot = self.get()->*field;
    if (!slot) return std::nullopt;
    // The aliasing constructor points at the nested value but counts references on the owner.
    // After c = usage.cache_read, the whole usage record stays alive as long as c does, even if
    // Python drops usage.
    return std::shared_ptr<Field>(self, &*slot);
  };
}

// Dereferences without a check, so a record must hold a non-null outcome before any
// ProviderOutcome attribute is read. The reference stays valid only as long as something owns that
// outcome.
const ovra::Outcome& variant_of(const ProviderOutcomeRecord& self) { return *self.outcome; }

// Joins the text parts in message order and, within a message, in part order, with no separator.
// Other kinds of part are skipped, so "Hel", a tool call and "lo" give "Hello". Without any text
// part the result is empty.
std::string outcome_text(const ovra::Outcome& outcome) {
  std::string text;
  for (const auto& message : ovra::outcome_messages(outcome))
    for (const auto& part : message.parts)
      if (const auto* t = std::get_if<ovra::Text>(&part)) text += t->value;
  return text;
}

// The small records come before ProviderUsage, so their Python names are known when its properties
// are defined.
void bind_usage(py::module_& m) {
  Class<ovra::Count>(m, "UsageCount")
      .def_property_readonly("value", value_of(&ovra::Count::value))
      .def_property_readonly("evidence", value_of(&ovra::Count::evidence));

  Class<ovra::UsageConflict>(m, "UsageConflict")
      .def_property_readonly("counter", value_of(&ovra::UsageConflict::counter))
      .def_property_readonly("detail", value_of(&ovra::UsageConflict::detail));

  // A counter the SDK left empty reads as None, which is different from a UsageCount whose value
  // is 0. Python code has to test for None before it reads value or evidence.
  Class<ovra::Usage>(m, "ProviderUsage")
      .def_property_readonly("input_total", optional_view_of(&ovra::Usage::input_total))
      .def_property_readonly("output_total", optional_view_of(&ovra::Usage::output_total))
      .def_property_readonly("total", optional_view_of(&ovra::Usage::total))
      .def_property_readonly("provider_reported_total", optional_view_of(&ovra::Usage::provider_reported_total))
      .def_property_readonly("input_uncached", optional_view_of(&ovra::Usage::input_uncached))
      .def_property_readonly("cache_read", optional_view_of(&ovra::Usage::cache_read))
      .def_property_readonly("cache_write", optional_view_of(&ovra::Usage::cache_write))
      .def_property_readonly("reasoning", optional_view_of(&ovra::Usage::reasoning))
      .def_property_readonly("extra", value_of(&ovra::Usage::extra))
      .def_property_readonly("stage", value_of(&ovra::Usage::stage))
      .def_property_readonly("quality", value_of(&ovra::Usage::quality))
      .def_property_readonly("conflicts", value_of(&ovra::Usage::conflicts));

  using A = ovra::AttemptEvidence;
  Class<A>(m, "ProviderAttemptEvidence")
      .def_property_readonly("request_may_have_left", value_of(&A::request_may_have_left))
      .def_property_readonly("request_body_bytes", value_of(&A::request_body_bytes))
      .def_property_readonly("response_head_seen", value_of(&A::response_head_seen))
      .def_property_readonly("transport_internal_resends", value_of(&A::transport_internal_resends))
      .def_property_readonly("attempts", value_of(&A::attempts))
      .def_property_readonly("prior_usage_unknown", value_of(&A::prior_usage_unknown));
}

}  // namespace

// Works in two passes. The classes are created first and kept in local variables, then the
// remaining properties are added to them further down. bind_usage runs ahead of both because
// errors and completions expose usage and attempt records.
void bind_results(py::module_& m) {
  bind_usage(m);

  using E = ovra::Error;
  Class<E> error(m, "ProviderError");
  error.def_property_readonly("kind", value_of(&E::kind))
      .def_property_readonly("safe_message", value_of(&E::safe_message))
      .def_property_readonly("retry_class", value_of(&E::retry_class))
      .def_property_readonly("retry_safety", value_of(&E::retry_safety))
      .def_property_readonly("http_status", value_of(&E::http_status))
      .def_property_readonly("vendor_code", value_of(&E::vendor_code))
      .def_property_readonly("attempt", view_of(&E::attempt));

  using S = ovra::StopReason;
  Class<S> stop(m, "ProviderStopReason");
  stop.def_property_readonly("kind", value_of(&S::kind))
      .def_property_readonly("raw", value_of(&S::raw))
      .def_property_readonly("sequence", value_of(&S::sequence));

  Class<ovra::RawWire> raw(m, "ProviderRawWire");
  raw.def_property_readonly("type", value_of(&ovra::RawWire::type));

  using C = ovra::Completion;
  Class<C> completion(m, "ProviderCompletion");
  completion.def_property_readonly("messages", value_of(&C::messages))
      .def_property_readonly("stop", view_of(&C::stop))
      .def_property_readonly("usage", view_of(&C::usage))
      .def_property_readonly("attempt", view_of(&C::attempt))
      .def_property_readonly("raw_events", value_of(&C::raw_events));

  using P = ovra::PartialCompletion;
  // Here stop goes through optional_view_of, while a full completion uses view_of: a partial
  // completion may have no stop reason, and Python then reads None.
  Class<P> partial(m, "ProviderPartialCompletion");
  partial.def_property_readonly("messages", value_of(&P::messages))
      .def_property_readonly("usage", view_of(&P::usage))
      .def_property_readonly("stop", optional_view_of(&P::stop))
      .def_property_readonly("raw_events", value_of(&P::raw_events));

  // Both attributes use the non-optional view, so a failure gives a partial object and not None,
  // even when its messages list is empty.
  Class<ovra::Failure>(m, "ProviderFailure")
      .def_property_readonly("error", view_of(&ovra::Failure::error))
      .def_property_readonly("partial", view_of(&ovra::Failure::partial));

  // Separates a missing hint from a zero one: an unset field gives None, while a stored 0 gives
  // the integer 0. Python code should therefore compare with None and not rely on truthiness.
  error.def_property_readonly("retry_after_ms", [](const E& self) -> py::object {
    if (!self.retry_after_ms) return py::none();
    return py::int_(*self.retry_after_ms);
  });
  stop.def_property_readonly("details", json_of(&S::details));
  raw.def_property_readonly("payload", json_of(&ovra::RawWire::payload));
  completion.def_property_readonly("wire_envelope", json_of(&C::wire_envelope));
  partial.def_property_readonly("wire_envelope", json_of(&P::wire_envelope));

  // Every read copies from the shared, immutable outcome; nothing is cached.
  Class<ProviderOutcomeRecord>(m, "ProviderOutcome")
      .def_property_readonly("completion",
                             [](const ProviderOutcomeRecord& self) -> py::object {
                               // get_if gives null when the outcome holds another alternative, and
                               // the attribute is then None. The explicit copy gives Python an
                               // object of its own, whose nested views keep that copy alive and
                               // not the shared outcome.
                               const auto* c = std::get_if<ovra::Completion>(&variant_of(self));
                               return c ? py::cast(ovra::Completion(*c)) : py::none();
                             })
      .def_property_readonly("failure",
                             [](const ProviderOutcomeRecord& self) -> py::object {
                               // Tests the same variant as completion does, so at most one of the
                               // two attributes is not None.
                               const auto* f = std::get_if<ovra::Failure>(&variant_of(self));
                               return f ? py::cast(ovra::Failure(*f)) : py::none();
                             })
      .def_property_readonly("messages",
                             [](const ProviderOutcomeRecord& self) { return ovra::outcome_messages(variant_of(self)); })
      .def_property_readonly("usage",
                             [](const ProviderOutcomeRecord& self) { return ovra::outcome_usage(variant_of(self)); })
      .def_property_readonly("text", [](const ProviderOutcomeRecord& self) {
        // One text part (the usual answer) is decoded in place, not copied first.
        const ovra::Text* only = nullptr;
        // The first text part sets only, the second clears it, and later ones leave it null
        // because count keeps growing. So no text gives count 0 and null, one gives 1 and a
        // pointer, and three give 3 and null.
        std::size_t count = 0;
        for (const auto& message : ovra::outcome_messages(variant_of(self)))
          for (const auto& part : message.parts)
            if (const auto* t = std::get_if<ovra::Text>(&part)) only = ++count == 1 ? t : nullptr;
        // The second walk through the messages happens only when there are several text parts to
        // join. With none, joined stays empty and the attribute is an empty str, not None.
        std::string joined = count > 1 ? outcome_text(variant_of(self)) : std::string();
        std::string_view text = only ? std::string_view(only->value) : std::string_view(joined);
        PyObject* s = utf8_to_str(text);
        if (!s) throw py::error_already_set();
        // Takes over the reference held in s without adding one. Borrowing it instead would leak
        // the string on every read.
        return py::reinterpret_steal<py::str>(s);
      });
}

}  // namespace tarvello::pybind::provider_types
