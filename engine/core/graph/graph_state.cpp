/*
 * Holds a run's channels in a vector in declaration order and finds one by name with a scan while
 * there are at most 16, through a hash index beyond that. A write finds the channel, declaring it
 * if absent, puts the new value in and raises both its version and the global one. Snapshots take
 * the value pointers, not copies, so a write must not alter a value somebody else still holds.
 * Restoring shares the saved pointers again.
 */
#include "engine/core/graph/graph_state.h"

#include <utility>

#include "engine/core/graph/chat_json.h"
#include "engine/core/base/chat_projection.h"
#include "engine/core/graph/provider_messages_write.h"

namespace tarvello::graph {

void GraphState::declare(const std::string& channel, json initial) {
  if (slot(channel) != npos) return;
  channels_.push_back(Channel{channel, make_committed(std::move(initial)), 0, nullptr, true});
  // The 17th channel builds the index over the whole vector, itself included; later ones add a
  // single entry. This must happen before the next lookup, because slot() reads index_ without a
  // null check once there are more than 16 channels.
  if (channels_.size() > kScanned) {
    if (!index_) {
      index_all();
    } else {
      // Adding to a shared map would give a copied state with 17 channels position 17 for a name
      // it never declared, one past its own end.
      if (index_.use_count() != 1) index_ = std::make_shared<std::unordered_map<std::string, std::size_t>>(*index_);
      index_->emplace(channel, channels_.size() - 1);
    }
  }
  // Only this state's handle is dropped: earlier snapshots keep the old list, which still matches
  // their values in number.
  names_.reset();
}

// Fills a new map instead of clearing the old one, which copies of this state may still be using.
void GraphState::index_all() {
  auto index = std::make_shared<std::unordered_map<std::string, std::size_t>>();
  index->reserve(channels_.size());
  for (std::size_t i = 0; i < channels_.size(); ++i) index->emplace(channels_[i].name, i);
  index_ = std::move(index);
}

const ChannelValues::Names& GraphState::names() const {
  if (!names_) {
    auto names = std::make_shared<std::vector<std::string>>();
    names->reserve(channels_.size());
    for (const Channel& c : channels_) names->push_back(c.name);
    names_ = std::move(names);
  }
  return names_;
}

void GraphState::set(const std::string& channel, json value) { set(channel, std::move(value), nullptr); }

void GraphState::set(const std::string& channel, json value, TypedMessages typed) {
  set(channel, std::move(value), std::move(typed), npos);
}

void GraphState::set(const std::string& channel, json value, TypedMessages typed, std::size_t hint) {
  std::size_t i = slot(channel, hint);
  if (i == npos) {
    declare(channel);
    i = channels_.size() - 1;
  }
  Channel& c = channels_[i];
  // Both tests are needed: made_here rules out values that came in through set_shared or restore,
  // and the count rules out those a snapshot or a copied state holds. After one snapshot the count
  // is 2, so the next write takes the other branch and the snapshot keeps its value.
  if (c.made_here && c.value.use_count() == 1) {
    // Held by nobody else: no new allocation. The value it replaces is freed
    // as a committed value is.
    recommit(c.value, std::move(value));
  } else {
    c.value = make_committed(std::move(value));
    c.made_here = true;
  }
  c.typed = std::move(typed);
  ++c.version;
  ++global_version_;
}

void GraphState::set_shared(const std::string& channel, ChannelValues::Value value, std::size_t hint) {
  std::size_t i = slot(channel, hint);
  if (i == npos) {
    declare(channel);
    i = channels_.size() - 1;
  }
  Channel& c = channels_[i];
  // A null handle becomes a committed JSON null, since readers such as get and values_json
  // dereference the value unchecked.
  c.value = value ? std::move(value) : make_committed();
  c.made_here = false;
  c.typed.reset();
  ++c.version;
  ++global_version_;
}

void GraphState::add_provider_outcome(ProviderOutcome outcome) {
  if (outcome) provider_outcomes_.push_back(std::move(outcome));
}

bool GraphState::has_channel(const std::string& channel) const { return slot(channel) != npos; }

const GraphState::Channel* GraphState::find(const std::string& channel) const {
  std::size_t i = slot(channel);
  return i == npos ? nullptr : &channels_[i];
}

// The pointer is good only until the channel is next written: a write may change the value under
// it or free it. Hold the result of shared() to keep a value longer.
const json* GraphState::peek(const std::string& channel) const {
  const Channel* c = find(channel);
  return c ? c->value.get() : nullptr;
}

ChannelValues::Value GraphState::shared(const std::string& channel) const {
  const Channel* c = find(channel);
  return c ? c->value : nullptr;
}

json GraphState::values_json() const {
  json out = json::object();
  auto& members = object_members(out);
  members.reserve(channels_.size());
  for (const Channel& c : channels_) members.emplace_back(c.name, *c.value);
  return out;
}

json GraphState::versions_json() const {
  json out = json::object();
  auto& members = object_members(out);
  members.reserve(channels_.size());
  for (const Channel& c : channels_) members.emplace_back(c.name, c.version);
  return out;
}

ChannelValues GraphState::snapshot() const {
  if (channels_.empty()) return ChannelValues(json::object());
  std::vector<ChannelValues::Value> values;
  values.reserve(channels_.size());
  for (const Channel& c : channels_) values.push_back(c.value);
  return ChannelValues(names(), std::move(values));
}

void GraphState::snapshot_into(ChannelValues& values, ChannelVersions& versions) const {
  if (channels_.empty()) {
    values = json::object();
    versions = ChannelVersions(names(), {});
    return;
  }
  const ChannelValues::Names& shared_names = names();
  auto& into = values.refill(shared_names);
  auto& numbers = versions.refill(shared_names);
  // The loop relies on refill handing back either an empty list or one with a place for every
  // channel, which is then overwritten by index. The version list is appended to in both cases, so
  // it has to come back empty.
  const bool assign = !into.empty();  // else appended
  if (!assign) into.reserve(channels_.size());
  numbers.reserve(channels_.size());
  for (std::size_t i = 0; i < channels_.size(); ++i) {
    const Channel& c = channels_[i];
    if (assign)
      into[i] = c.value;
    else
      into.push_back(c.value);
    numbers.push_back(c.version);
  }
}

void GraphState::restore(const ChannelValues& values, const ChannelVersions& versions) {
  channels_.clear();
  index_.reset();
  names_.reset();
  global_version_ = 0;
  // Anything but an object leaves a state with no channels and global version 0.
  if (!values.is_object()) return;
  channels_.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::string& name = values.name(i);
    const ChannelValues::Value& value = values.value(i);
    std::uint64_t version = versions.counter(name, i);
    channels_.push_back(Channel{name, value ? value : make_committed(), version, nullptr, false});
    // Rebuilds the sum: saved versions 2, 0 and 5 give 7.
    global_version_ += version;
  }
  if (channels_.size() > kScanned) index_all();
  // The saved names are this state's names until a channel is declared.
  names_ = values.names();
}

json GraphState::get(const std::string& channel) const {
  const Channel* c = find(channel);
  return c ? *c->value : json();
}

std::vector<ChatMessage> GraphState::get_messages() const {
  const Channel* c = find(kMessagesChannel);
  return c ? chat_messages_from_json(*c->value) : std::vector<ChatMessage>{};
}

std::vector<ovra::Message> GraphState::get_provider_messages(const std::string& channel) const {
  const Channel* c = find(channel);
  if (!c) return {};
  if (c->typed) return *c->typed;
  std::vector<ovra::Message> out;
  for (const ChatMessage& message : chat_messages_from_json(*c->value)) out.push_back(portable_message(message));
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
  auto& members = object_members(out);
  members.reserve(3);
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

// A channel declared but not yet written also gives 0, so use has_channel to tell the two apart.
std::uint64_t GraphState::channel_version(const std::string& channel) const {
  const Channel* c = find(channel);
  return c ? c->version : 0;
}

}  // namespace tarvello::graph

namespace tarvello::graph {

bool GraphState::recapture(const std::string& channel, TypedMessages typed) {
  std::size_t i = slot(channel);
  if (i == npos || !typed) return false;
  Channel& c = channels_[i];
  // Same messages in the same order: as many, with the same roles. (A portable
  // write made typed keeps the writer's own JSON, which may say more.)
  const json& value = *c.value;
  if (!value.is_array() || value.size() != typed->size()) return false;
  // Roles are compared position by position and contents are not: a stored user, assistant pair
  // accepts any typed user, assistant pair but refuses user, user. A missing role reads as an
  // empty string.
  json projected = provider_messages_json(*typed);
  for (std::size_t k = 0; k < projected.size(); ++k)
    if (!value[k].is_object() || value[k].value("role", std::string()) != projected[k].value("role", std::string()))
      return false;
  c.typed = std::move(typed);
  return true;
}

}  // namespace tarvello::graph
