#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "engine/core/graph/channel_values.h"
#include "engine/core/base/json.h"

namespace tarvello::graph {

// The data of an event. The engine's own events keep their few fields as they
// are and make the JSON object only when someone reads it: a streamed run
// emits several events per node, and most consumers never look at most of
// them. Every form holds its own values (a copy, or an immutable shared
// snapshot), so an event read after its run moved on, or ended, still shows
// the values of its own step. Reads make a new JSON value each time.
class EventData {
 public:
  EventData() = default;
  EventData(json value) : fields_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  EventData& operator=(json value) {
    fields_ = std::move(value);
    return *this;
  }

  // {"step", "task"[, "attempt"]}: a task starting (with its attempt) or ending.
  static EventData task(std::int64_t step, std::string task, std::optional<std::int32_t> attempt = std::nullopt) {
    return EventData(std::in_place_type<TaskFields>, step, std::move(task), attempt);
  }
  // {"channel", "value"}: one write of a step.
  static EventData write(std::string channel, json value) {
    return EventData(std::in_place_type<WriteFields>, std::move(channel), std::move(value));
  }
  // {"step", "values"}: the whole state after a step.
  static EventData values(std::int64_t step, ChannelValues values) {
    return EventData(std::in_place_type<ValuesFields>, step, std::move(values));
  }

  json to_json() const {
    return std::visit([](const auto& fields) { return make_json(fields); }, fields_);
  }

 private:
  struct TaskFields {
    std::int64_t step;
    std::string task;
    std::optional<std::int32_t> attempt;
  };
  struct WriteFields {
    std::string channel;
    json value;
  };
  struct ValuesFields {
    std::int64_t step;
    ChannelValues values;
  };
  using Fields = std::variant<json, TaskFields, WriteFields, ValuesFields>;

  // Built in place: a streamed run makes several events per node, and each
  // needless move of the variant costs a visit and a destructor.
  template <class Form, class... Args>
  EventData(std::in_place_type_t<Form> form, Args&&... args) : fields_(form, std::forward<Args>(args)...) {}

  static json object_of(json::object_t::Container members) {
    json out(json::value_t::object);
    object_members(out) = std::move(members);
    return out;
  }
  static json make_json(const json& value) { return value; }
  static json make_json(const TaskFields& f) {
    json::object_t::Container members;
    members.reserve(3);
    members.emplace_back("step", f.step);
    members.emplace_back("task", f.task);
    if (f.attempt) members.emplace_back("attempt", *f.attempt);
    return object_of(std::move(members));
  }
  static json make_json(const WriteFields& f) {
    json::object_t::Container members;
    members.reserve(2);
    members.emplace_back("channel", f.channel);
    members.emplace_back("value", f.value);
    return object_of(std::move(members));
  }
  static json make_json(const ValuesFields& f) {
    json::object_t::Container members;
    members.reserve(2);
    members.emplace_back("step", f.step);
    members.emplace_back("values", f.values.to_json());
    return object_of(std::move(members));
  }

  Fields fields_;
};

// One event of a streaming run; type selects how data reads.
struct GraphEvent {
  enum class Type : std::int32_t {
    NODE_START = 0,
    NODE_END = 1,
    LLM_TOKEN = 2,
    CHANNEL_WRITE = 3,
    INTERRUPT = 4,
    ERROR = 5,
  };

  Type type = Type::NODE_START;
  std::string node_name;
  EventData data;
};

// Where a streaming run delivers its events.
using StreamSink = std::function<void(const GraphEvent&)>;

// Names of the entry and exit pseudo-nodes of every graph.
inline constexpr const char* kStartNode = "__start__";
inline constexpr const char* kEndNode = "__end__";

}  // namespace tarvello::graph
