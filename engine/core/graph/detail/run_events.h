#pragma once
// The events of a streaming run, filtered by its stream mode. Event data is
// made only when the mode admits the event's type.
#include <memory>
#include <string>
#include <utility>

#include "engine/core/graph/engine.h"
#include "engine/core/graph/stream_mode.h"

namespace tarvello::graph {

class RunEvents {
 public:
  RunEvents(EventFn on_event, StreamMode mode) : on_event_(std::move(on_event)), mode_(mode) {
    if (!on_event_) return;  // (asking an empty function for its target compares type names)
    sink_ = [this](const GraphEvent& ev) { emit(ev); };
    if (const EventTaker* taker = on_event_.target<EventTaker>()) {
      take_ = &taker->take;
      if (taker->take_before_locked_call) take_before_locked_call_ = &taker->take_before_locked_call;
    }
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
    if (on_event_ && admits(type)) hand_over(type, node, make);
  }
  // An event this thread follows at once with the call of a node that runs
  // under the global lock (see EventTaker::take_before_locked_call).
  template <class MakeData>
  void emit_before_locked_call(GraphEvent::Type type, const std::string& node, MakeData&& make) const {
    if (!on_event_ || !admits(type)) return;
    if (take_before_locked_call_)
      (*take_before_locked_call_)(build(type, node, make));
    else
      hand_over(type, node, make);
  }
  // An event the caller has already filtered.
  void deliver(const GraphEvent& ev) const {
    if (on_event_) on_event_(ev);
  }
  template <class MakeData>
  void deliver(GraphEvent::Type type, const std::string& node, MakeData&& make) const {
    if (on_event_) hand_over(type, node, make);
  }

 private:
  // Stands for the event's data where the event is built: the data is made
  // right into the event.
  template <class MakeData>
  struct Made {
    MakeData& make;
    operator EventData() const { return make(); }  // NOLINT(google-explicit-constructor)
  };
  template <class MakeData>
  static std::shared_ptr<GraphEvent> build(GraphEvent::Type type, const std::string& node, MakeData& make) {
    return std::make_shared<GraphEvent>(type, node, Made<MakeData>{make});
  }
  template <class MakeData>
  void hand_over(GraphEvent::Type type, const std::string& node, MakeData& make) const {
    if (take_)
      (*take_)(build(type, node, make));
    else
      on_event_(GraphEvent{type, node, make()});
  }

  EventFn on_event_;
  StreamMode mode_;
  StreamSink sink_;
  const EventTaker::Take* take_ = nullptr;                     // into on_event_, when it is an EventTaker
  const EventTaker::Take* take_before_locked_call_ = nullptr;  // the same, when it has one
};

}  // namespace tarvello::graph
