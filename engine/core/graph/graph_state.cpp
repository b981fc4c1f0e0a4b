#include "engine/core/graph/graph_state.h"

#include <utility>

#include "engine/core/chat_json.h"
#include "engine/core/chat_projection.h"
#include "engine/core/graph/provider_messages_write.h"

namespace tarvello::graph {

void GraphState::declare(const std::string& channel, json initial) {
  if (index_.count(channel)) return;
  index_.emplace(channel, channels_.size());
  channels_.push_back(Channel{channel, std::move(initial), 0, nullptr, nullptr, 0});
}

void GraphState::set(const std::string& channel, json value) { set(channel, std::move(value), nullptr); }

void GraphState::set(const std::string& channel, json value, TypedMessages typed) {
  auto it = index_.find(channel);
  if (it == index_.end()) {
    declare(channel);
    it = index_.find(channel);
  }
  Channel& c = channels_[it->second];
  c.value = std::move(value);
  c.typed = std::move(typed);
  ++c.version;
  ++global_version_;
}

void GraphState::add_provider_outcome(ProviderOutcome outcome) {
  if (outcome) provider_outcomes_.push_back(std::move(outcome));
}

bool GraphState::has_channel(const std::string& channel) const { return index_.count(channel) != 0; }

const GraphState::Channel* GraphState::find(const std::string& channel) const {
  auto it = index_.find(channel);
  return it == index_.end() ? nullptr : &channels_[it->second];
}

const json* GraphState::peek(const std::string& channel) const {
  const Channel* c = find(channel);
  return c ? &c->value : nullptr;
}

json GraphState::values_json() const {
  json out = json::object();
  auto& members = static_cast<json::object_t::Container&>(out.get_ref<json::object_t&>());
  members.reserve(channels_.size());
  for (const Channel& c : channels_) members.emplace_back(c.name, c.value);
  return out;
}

json GraphState::versions_json() const {
  json out = json::object();
  auto& members = static_cast<json::object_t::Container&>(out.get_ref<json::object_t&>());
  members.reserve(channels_.size());
  for (const Channel& c : channels_) members.emplace_back(c.name, c.version);
  return out;
}

ChannelValues GraphState::snapshot() const {
  ChannelValues out;
  for (const Channel& c : channels_) {
    if (!c.shared || c.shared_version != c.version) {
      c.shared = std::make_shared<const json>(c.value);
      c.shared_version = c.version;
    }
    out.push_back(c.name, c.shared);
  }
  if (channels_.empty()) out = json::object();
  return out;
}

void GraphState::restore(const ChannelValues& values, const json& versions) {
  channels_.clear();
  index_.clear();
  global_version_ = 0;
  if (!values.is_object()) return;
  for (const auto& [name, value] : values.members()) {
    std::uint64_t version = 0;
    if (versions.is_object()) {
      auto v = versions.find(name);
      if (v != versions.end() && v->is_number_unsigned()) {
        version = v->get<std::uint64_t>();
      } else if (v != versions.end() && v->is_number_integer() && v->get<std::int64_t>() > 0) {
        version = static_cast<std::uint64_t>(v->get<std::int64_t>());
      }
    }
    index_.emplace(name, channels_.size());
    channels_.push_back(Channel{name, *value, version, nullptr, value, version});
    global_version_ += version;
  }
}

json GraphState::get(const std::string& channel) const {
  const Channel* c = find(channel);
  return c ? c->value : json();
}

std::vector<ChatMessage> GraphState::get_messages() const {
  const Channel* c = find("messages");
  return c ? chat_messages_from_json(c->value) : std::vector<ChatMessage>{};
}

std::vector<ovra::Message> GraphState::get_provider_messages(const std::string& channel) const {
  const Channel* c = find(channel);
  if (!c) return {};
  if (c->typed) return *c->typed;
  std::vector<ovra::Message> out;
  for (const ChatMessage& message : chat_messages_from_json(c->value)) out.push_back(portable_message(message));
  return out;
}

GraphState::TypedMessages GraphState::captured_typed(const std::string& channel) const {
  const Channel* c = find(channel);
  return c ? c->typed : nullptr;
}

std::optional<std::vector<ovra::Message>> GraphState::captured_provider_messages(const std::string& channel) const {
  const Channel* c = find(channel);
  if (!c || !c->typed) return std::nullopt;
  return *c->typed;
}

json GraphState::serialize() const {
  json out = json::object();
  auto& members = static_cast<json::object_t::Container&>(out.get_ref<json::object_t&>());
  members.reserve(4);  // and room for a run's bookkeeping, which a run's result adds
  members.emplace_back("channels", values_json());
  members.emplace_back("versions", versions_json());
  members.emplace_back("global_version", global_version_);
  return out;
}

std::vector<std::string> GraphState::channel_names() const {
  std::vector<std::string> names;
  names.reserve(channels_.size());
  for (const Channel& c : channels_) names.push_back(c.name);
  return names;
}

std::uint64_t GraphState::channel_version(const std::string& channel) const {
  const Channel* c = find(channel);
  return c ? c->version : 0;
}

}  // namespace tarvello::graph

namespace tarvello::graph {

bool GraphState::recapture(const std::string& channel, TypedMessages typed) {
  auto it = index_.find(channel);
  if (it == index_.end() || !typed) return false;
  Channel& c = channels_[it->second];
  // Same messages in the same order: as many, with the same roles. (A portable
  // write made typed keeps the writer's own JSON, which may say more.)
  if (!c.value.is_array() || c.value.size() != typed->size()) return false;
  json projected = provider_messages_json(*typed);
  for (std::size_t i = 0; i < projected.size(); ++i)
    if (!c.value[i].is_object() || c.value[i].value("role", std::string()) != projected[i].value("role", std::string()))
      return false;
  c.typed = std::move(typed);
  return true;
}

}  // namespace tarvello::graph
