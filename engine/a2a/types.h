#pragma once
// Values of the Agent2Agent (A2A) protocol as the client hands them around:
// parts, messages, artifacts, tasks and their statuses, send parameters, agent
// cards and stream events. Plain data; the wire encoding of each dialect lives
// in wire.h.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/base/json.h"

namespace tarvello::a2a {

enum class TaskState : std::int32_t {
  Submitted,
  Working,
  InputRequired,
  Completed,
  Canceled,
  Failed,
  Rejected,
  AuthRequired,
  Unknown,
};

enum class Role : std::int32_t { User, Agent };

// The two JSON-RPC dialects the client speaks: the 0.3 protocol (slash method
// names, kebab-case enums, parts tagged with "kind") and the 1.0 protocol
// (PascalCase methods, SCREAMING_CASE enums, untagged parts, A2A-Version header).
enum class WireDialect : std::int32_t { V0_3, V1_0 };

// Lower-case protocol text of a state ("input-required", "completed", ...).
std::string task_state_to_string(TaskState state);

struct Part {
  std::string kind;  // "text", "file" or "data"
  std::string text;
  json file;  // {"name", "mimeType", "bytes" | "uri"} for a file part
  json data;
  json metadata;
  std::string media_type;

  static Part text_part(std::string text);
};

struct Message {
  std::string message_id;
  Role role = Role::User;
  std::vector<Part> parts;
  std::optional<std::string> task_id;
  std::optional<std::string> context_id;
  std::vector<std::string> reference_task_ids;
  std::vector<std::string> extensions;
  json metadata;
  std::string kind = "message";
};

struct Artifact {
  std::string artifact_id;
  std::vector<Part> parts;
  std::optional<std::string> name;
  std::optional<std::string> description;
  json metadata;
};

struct TaskStatus {
  TaskState state = TaskState::Submitted;
  std::optional<Message> message;
  std::optional<std::string> timestamp;
};

struct Task {
  std::string id;
  std::string context_id;
  TaskStatus status;
  std::vector<Artifact> artifacts;
  std::vector<Message> history;
  json metadata;
  std::string kind = "task";
};

struct MessageSendConfiguration {
  std::vector<std::string> accepted_output_modes;
  std::optional<bool> blocking;
  std::optional<std::int32_t> history_length;
};

struct MessageSendParams {
  Message message;
  std::optional<MessageSendConfiguration> configuration;
  json metadata;
};

struct AgentInterface {
  std::string url;
  std::string protocol_binding;
  std::string protocol_version;
  std::string tenant;
};

struct AgentCard {
  std::string name;
  std::string description;
  std::string url;
  std::string version;
  std::string protocol_version;
  std::string preferred_transport = "JSONRPC";
  std::vector<std::string> default_input_modes;
  std::vector<std::string> default_output_modes;
  bool streaming = false;
  bool push_notifications = false;
  bool extended_card = false;
  bool supports_authenticated_extended = false;
  std::vector<AgentInterface> supported_interfaces;
  std::vector<std::string> skills;  // skill ids
  json raw;                         // the card as the agent served it
};

struct TaskStatusUpdateEvent {
  std::string task_id;
  std::string context_id;
  TaskStatus status;
  bool final = false;
  json metadata;
  std::string kind = "status-update";
};

struct TaskArtifactUpdateEvent {
  std::string task_id;
  std::string context_id;
  Artifact artifact;
  bool append = false;
  bool last_chunk = false;
  json metadata;
  std::string kind = "artifact-update";
};

struct StreamEvent {
  enum class Type : std::int32_t { StatusUpdate, ArtifactUpdate, Task };

  Type type = Type::Task;
  std::optional<TaskStatusUpdateEvent> status_update;
  std::optional<TaskArtifactUpdateEvent> artifact_update;
  std::optional<a2a::Task> task;

  // Whether the event ends the exchange: a final status update, or a task
  // (or its absence) in a state past Working.
  bool is_final() const;
};

}  // namespace tarvello::a2a
