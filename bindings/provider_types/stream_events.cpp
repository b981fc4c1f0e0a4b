// Provider stream events: the owned event record, its two conversions and the
// read-only Python classes ProviderLocalId to ProviderEvent.
#include "module/common.h"

#include "bindings/provider_types/stream_events.h"

#include <memory>

#include "bindings/provider_types/field_access.h"
#include "bindings/provider_types/native_views.h"
#include "bindings/provider_types/registration.h"
#include "module/sdk_json.h"

namespace tarvello::pybind {

// Converts SDK stream events, whose deltas and seals only view their text, into events that own
// it, converts them back, and shows the owned form to Python as a kind name and a value. The
// conversions and the name table all depend on OwnedEvent and the SDK variant listing their
// alternatives in the same order. This assertion compares only the number of alternatives, so a
// swap of two would pass it. An owned event can outlive the source buffer, but a borrowed one
// depends on its owned event.
static_assert(std::variant_size_v<OwnedEvent> == std::variant_size_v<ovra::StreamEvent>);

// Must run while the text behind the event's views is still valid, since this is where it is
// copied. The two view-carrying alternatives get their own branches and the rest take the generic
// one.
OwnedEvent own_provider_event(const ovra::StreamEvent& event) {
  return std::visit(
      [&](const auto& e) -> OwnedEvent {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ovra::PartDelta>) {
          // Index 3 is the delta's place in both variants and has to change with them. The delta's
          // position is not stored.
          return OwnedEvent(std::in_place_index<3>, OwnedDelta{e.part, e.kind, std::string(e.bytes), e.channel});
        } else if constexpr (std::is_same_v<E, ovra::PartSeal>) {
          std::optional<std::string> snapshot;
          // Copies only a snapshot that is present, so a missing snapshot and an empty one remain
          // different.
          if (e.snapshot) snapshot.emplace(*e.snapshot);
          return OwnedEvent(std::in_place_index<4>, OwnedSeal{e.part, std::move(snapshot), e.wire_metadata});
        } else {
          // Copies the alternative unchanged under its own type. A new SDK event that contains
          // string views would need its own branch above, because this copy would keep pointing
          // into the source buffer.
          return OwnedEvent(std::in_place_type<E>, e);
        }
      },
      event);
}

// The returned event's delta or snapshot text points into owned. The caller must keep owned alive
// and unchanged while using the result, so passing a temporary and keeping the result would leave
// dangling views.
ovra::StreamEvent borrow_provider_event(const OwnedEvent& owned) {
  return std::visit(
      [&](const auto& e) -> ovra::StreamEvent {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, OwnedDelta>) {
          // A rebuilt delta has no position of its own: it is the part's first.
          return ovra::StreamEvent(std::in_place_index<3>,
                                   ovra::PartDelta{e.part, 0, e.kind, std::string_view(e.bytes), e.channel});
        } else if constexpr (std::is_same_v<E, OwnedSeal>) {
          std::optional<std::string_view> snapshot;
          // Views the string stored inside owned and not a local copy, so the view is still good
          // after this function returns.
          if (e.snapshot) snapshot.emplace(*e.snapshot);
          return ovra::StreamEvent(std::in_place_index<4>, ovra::PartSeal{e.part, snapshot, e.wire_metadata});
        } else {
          return ovra::StreamEvent(std::in_place_type<E>, e);
        }
      },
      owned);
}

namespace provider_types {
namespace {

template <class T>
using Class = py::class_<T, std::shared_ptr<T>>;

// Looked up with the variant index of the event, so the order must match OwnedEvent: index 3 gives
// "PartDelta" and index 4 gives "PartSeal", the same numbers the conversions use.
constexpr const char* kKindNames[] = {"Begin",    "MessageBegin", "PartBegin",   "PartDelta",
                                      "PartSeal", "MessageSeal",  "UsageUpdate", "Stop",
                                      "Commit",   "Fail",         "RawWire",     "ResponseEnvelope"};
// Catches a missing or surplus name at compile time, but not two names in the wrong order.
static_assert(std::size(kKindNames) == std::variant_size_v<OwnedEvent>);

// Invalid UTF-8 raises UnicodeDecodeError and is not replaced: a text ending in the lone byte
// 0xC3, the first half of "é", fails. The length is passed explicitly, so embedded zero bytes are
// kept.
py::str strict_str(const std::string& text) {
  PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

// Decodes on each read, so bad bytes raise when Python reads the attribute and not when the class
// is registered. It fits plain string members only; the optional strings below have their own
// getters.
template <class Owner>
auto str_of(std::string Owner::*field) {
  return [field](const Owner& self) { return strict_str(self.*field); };
}

}  // namespace

void bind_stream_events(py::module_& m) {
  Class<ovra::LocalId>(m, "ProviderLocalId").def_property_readonly("value", value_of(&ovra::LocalId::value));

  using H = ovra::PartHeader;
  Class<H> header(m, "ProviderPartHeader");
  header.def_property_readonly("wire_id", str_of(&H::wire_id))
      .def_property_readonly("name", str_of(&H::name))
      .def_property_readonly("tool_kind", value_of(&H::tool_kind))
      .def_property_readonly("wire_type", str_of(&H::wire_type));

  Class<ovra::Begin>(m, "ProviderBegin").def_property_readonly("generation", str_of(&ovra::Begin::generation));

  using MB = ovra::MessageBegin;
  Class<MB> message_begin(m, "ProviderMessageBegin");
  message_begin.def_property_readonly("message", view_of(&MB::message))
      .def_property_readonly("vendor_id",
                             [](const MB& self) -> py::object {
                               // An absent id gives None, while an empty one is decoded to an
                               // empty str.
                               if (!self.vendor_id) return py::none();
                               return strict_str(*self.vendor_id);
                             })
      .def_property_readonly("role", value_of(&MB::role));

  using PB = ovra::PartBegin;
  Class<PB>(m, "ProviderPartBegin")
      .def_property_readonly("message", view_of(&PB::message))
      .def_property_readonly("part", view_of(&PB::part))
      .def_property_readonly("kind", value_of(&PB::kind))
      .def_property_readonly("header", view_of(&PB::header))
      .def_property_readonly("order", value_of(&PB::order));

  using MS = ovra::MessageSeal;
  Class<MS> message_seal(m, "ProviderMessageSeal");
  message_seal.def_property_readonly("message", view_of(&MS::message));

  Class<ovra::UsageUpdate>(m, "ProviderUsageUpdate")
      .def_property_readonly("snapshot", view_of(&ovra::UsageUpdate::snapshot));
  Class<ovra::Stop>(m, "ProviderStop").def_property_readonly("reason", view_of(&ovra::Stop::reason));
  Class<ovra::Commit>(m, "ProviderCommit").def_property_readonly("evidence", str_of(&ovra::Commit::evidence));
  Class<ovra::Fail>(m, "ProviderFail").def_property_readonly("error", view_of(&ovra::Fail::error));
  Class<ovra::ResponseEnvelope> envelope(m, "ProviderResponseEnvelope");

  // The JSON-valued and shared properties come once their classes exist.
  header.def_property_readonly("wire_metadata", json_of(&H::wire_metadata));
  message_seal.def_property_readonly("wire_output", json_of(&MS::wire_output));
  envelope.def_property_readonly("payload", json_of(&ovra::ResponseEnvelope::payload));
  // Wraps the shared pointer in a view, so the context outlives this event if Python keeps the
  // view. A null pointer becomes None, which means this getter never returns a view with nothing
  // behind it. NativeContextView needs a registered Python class by the time the attribute is
  // read.
  message_begin.def_property_readonly("native_context", [](const MB& self) -> py::object {
    if (!self.native_context) return py::none();
    return py::cast(NativeContextView{self.native_context});
  });

  // The owned records take the Python names of the SDK's delta and seal, so Python never holds a
  // view into a stream buffer.
  Class<OwnedDelta>(m, "ProviderPartDelta")
      .def_property_readonly("part", view_of(&OwnedDelta::part))
      .def_property_readonly("kind", value_of(&OwnedDelta::kind))
      .def_property_readonly("bytes", str_of(&OwnedDelta::bytes))
      .def_property_readonly("channel", value_of(&OwnedDelta::channel));

  Class<OwnedSeal>(m, "ProviderPartSeal")
      .def_property_readonly("part", view_of(&OwnedSeal::part))
      .def_property_readonly("snapshot",
                             [](const OwnedSeal& self) -> py::object {
                               if (!self.snapshot) return py::none();
                               return strict_str(*self.snapshot);
                             })
      .def_property_readonly("wire_metadata", json_of(&OwnedSeal::wire_metadata));

  // Uses the default holder, unlike the other classes here. No shared ownership is needed because
  // kind and value both return copies, not views into the event.
  py::class_<ProviderEvent>(m, "ProviderEvent")
      .def_property_readonly("kind",
                             [](const ProviderEvent& self) { return std::string(kKindNames[self.event.index()]); })
      .def_property_readonly("value", [](const ProviderEvent& self) {
        // The decayed copy is a fresh object that is moved into Python. Every alternative needs a
        // registered class or the cast raises; the one for RawWire comes from bind_results, which
        // must have run as well.
        return std::visit([](const auto& e) { return py::cast(std::decay_t<decltype(e)>(e)); }, self.event);
      });
}

}  // namespace provider_types
}  // namespace tarvello::pybind
