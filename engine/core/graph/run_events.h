#pragma once
// The events of a streaming run, filtered by its stream mode. Event data is
// built only when the mode admits the event's type.
#include <utility>

#include "engine/core/graph/engine.h"
#include "engine/core/graph/stream_mode.h"

namespace tarvello::graph {

class RunEvents {
 public:
  RunEvents(EventFn on_event, StreamMode mode) : on_event_(std::move(on_event)), mode_(mode) {
    if (on_event_) sink_ = [this](const GraphEvent& ev) { emit(ev); };
  }
  RunEvents(const RunEvents&) = delete;
  RunEvents& operator=(const RunEvents&) = delete;

  bool streaming() const noexcept { return static_cast<bool>(on_event_); }
  // The sink a node emits through (tokens); null for a run that does not stream.
  const StreamSink* sink() const noexcept { return on_event_ ? &sink_ : nullptr; }

  bool admits(GraphEvent::Type type) const noexcept {
    switch (type) {
      case GraphEvent::Type::LLM_TOKEN: return has_flag(mode_, StreamMode::TOKENS);
      case GraphEvent::Type::CHANNEL_WRITE: return has_flag(mode_, StreamMode::UPDATES);
      default: return has_flag(mode_, StreamMode::EVENTS) || has_flag(mode_, StreamMode::DEBUG);
    }
  }
  // The whole state after each step (see docs/graph-definition.md).
  bool wants_values() const noexcept { return on_event_ && has_flag(mode_, StreamMode::VALUES); }

  void emit(const GraphEvent& ev) const {
    if (on_event_ && admits(ev.type)) on_event_(ev);
  }
  template <class MakeData>
  void emit(GraphEvent::Type type, const std::string& node, MakeData&& make) const {
    if (on_event_ && admits(type)) on_event_(GraphEvent{type, node, make()});
  }
  // An event the caller has already filtered.
  void deliver(const GraphEvent& ev) const {
    if (on_event_) on_event_(ev);
  }

 private:
  EventFn on_event_;
  StreamMode mode_;
  StreamSink sink_;
};

}  // namespace tarvello::graph
