#pragma once
// Owned copies of the SDK's stream events. The SDK lends each event to an
// observer only for the call, and part deltas and seals borrow their text
// from its buffers; an OwnedEvent copies that text and shares everything
// else (JSON documents, native contexts), so Python may keep it.
#include "module/common.h"

#include <optional>
#include <string>
#include <variant>

#include "sdk/core/stream.h"

namespace tarvello::pybind {

struct OwnedDelta {
  ovra::LocalId part;
  ovra::PartKind kind = ovra::PartKind::Text;
  std::string bytes;
  ovra::DeltaChannel channel = ovra::DeltaChannel::Content;
};

struct OwnedSeal {
  ovra::LocalId part;
  std::optional<std::string> snapshot;
  ovra::json::DocumentPtr wire_metadata;
};

using OwnedEvent =
    std::variant<ovra::Begin, ovra::MessageBegin, ovra::PartBegin, OwnedDelta, OwnedSeal, ovra::MessageSeal,
                 ovra::UsageUpdate, ovra::Stop, ovra::Commit, ovra::Fail, ovra::RawWire, ovra::ResponseEnvelope>;

// The record a Python ProviderEvent owns.
struct ProviderEvent {
  OwnedEvent event;
};

OwnedEvent own_provider_event(const ovra::StreamEvent& event);
// Borrows from `owned`: the result must not outlive it.
ovra::StreamEvent borrow_provider_event(const OwnedEvent& owned);

}  // namespace tarvello::pybind
