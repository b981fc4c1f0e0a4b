#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/core/base/chat.h"
#include "engine/core/graph/channel_values.h"
#include "engine/core/graph/channel_write.h"
#include "engine/core/base/json.h"
#include "engine/core/base/provider_outcome.h"
#include "sdk/core/message.h"

namespace tarvello::graph {

// The channels of one graph run: a JSON value and a version counter per
// channel, in declaration order. Nodes read it; only the engine writes it.
class GraphState {
 public:
  // An immutable typed message list, shared by the writes and states that hold it.
  using TypedMessages = std::shared_ptr<const std::vector<ovra::Message>>;
  // No position: a channel that is not there, or no hint.
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  // Adds a channel (null, version 0); an existing channel is left as it is.
  void declare(const std::string& channel, json initial = nullptr);
  // Replaces the channel's value and bumps its version; declares it if needed.
  // The channel's captured typed messages are dropped: they no longer match.
  void set(const std::string& channel, json value);
  // The same, capturing typed: the provider messages whose portable form the
  // whole new value is (for a reduced write, the channel's captured messages
  // followed by the write's). Null captures nothing.
  void set(const std::string& channel, json value, TypedMessages typed);
  // The same, looking first at position hint (see update).
  void set(const std::string& channel, json value, TypedMessages typed, std::size_t hint);
  // Gives a restored channel back its captured typed messages, leaving value
  // and version alone; refused (false) unless they are the channel's messages
  // (as many, in the same roles).
  bool recapture(const std::string& channel, TypedMessages typed);
  // Appends the outcome of a provider call of this run (empty handles are ignored).
  void add_provider_outcome(ProviderOutcome outcome);
  bool has_channel(const std::string& channel) const;
  // Changes a channel's value in place (declaring it if needed); one write.
  // Like the plain set, it drops the channel's captured typed messages.
  // `hint` is where the channel is expected (its declaration order), looked
  // at before the name is searched for.
  template <class Fn>
  void update(const std::string& channel, Fn&& fn, std::size_t hint = npos) {
    std::size_t i = slot(channel, hint);
    if (i == npos) {
      declare(channel);
      i = channels_.size() - 1;
    }
    Channel& c = channels_[i];
    c.typed.reset();  // the captured messages no longer describe the value
    fn(c.writable());
    ++c.version;
    ++global_version_;
  }
  // Replaces the channel's value with one committed elsewhere (a run's
  // input, a checkpoint's value), shared as it is; bumps its version.
  void set_shared(const std::string& channel, ChannelValues::Value value, std::size_t hint = npos);
  // The stored value itself, or null for an undeclared channel; no copy.
  const json* peek(const std::string& channel) const;
  // The committed value itself (shared, never copied), or null for an
  // undeclared channel.
  ChannelValues::Value shared(const std::string& channel) const;
  // {name: value} and {name: version}, in declaration order.
  json values_json() const;
  json versions_json() const;
  // The values as a checkpoint keeps them: every committed value is shared,
  // none is copied.
  ChannelValues snapshot() const;
  // The same, with the versions beside it, written over what `values` and
  // `versions` held.
  void snapshot_into(ChannelValues& values, ChannelVersions& versions) const;
  // Back to a saved state: the channels of values, with their versions. The
  // saved values are shared, not copied; a reducer that changes one in place
  // copies it first.
  void restore(const ChannelValues& values, const ChannelVersions& versions);

  // JSON null for a channel the graph does not declare.
  json get(const std::string& channel) const;
  // The "messages" channel read as portable messages; throws
  // std::invalid_argument when it holds something else.
  std::vector<ChatMessage> get_messages() const;
  // The channel's typed history: the captured messages when the channel has
  // them (native replay state included), else its portable messages made
  // typed. Throws std::invalid_argument when the channel holds no message
  // list or a message cannot be made typed.
  std::vector<ovra::Message> get_provider_messages(const std::string& channel = kMessagesChannel) const;
  // The captured typed list itself (shared, never copied); null when none.
  TypedMessages captured_typed(const std::string& channel) const;
  // Whether any channel has captured typed messages.
  bool any_captured() const noexcept {
    for (const Channel& c : channels_)
      if (c.typed) return true;
    return false;
  }
  // Only the captured messages; nothing when the channel has none.
  std::optional<std::vector<ovra::Message>> captured_provider_messages(
      const std::string& channel = kMessagesChannel) const;
  // The outcomes of the run's provider calls, in order.
  const std::vector<ProviderOutcome>& provider_outcomes() const noexcept { return provider_outcomes_; }
  // The same, taken out of the state.
  std::vector<ProviderOutcome> take_provider_outcomes() noexcept { return std::move(provider_outcomes_); }
  // {"channels": {...}, "versions": {...}, "global_version": n}
  json serialize() const;
  std::vector<std::string> channel_names() const;
  // 0 for a channel the graph does not declare.
  std::uint64_t channel_version(const std::string& channel) const;
  // Sum of all channel versions: it changes whenever any channel does.
  std::uint64_t global_version() const noexcept { return global_version_; }

 private:
  // A channel's value is committed once and then immutable while anything
  // else shares it (a checkpoint, a run's result, another state): a write
  // replaces the pointer. Only a value this state made and holds alone is
  // changed in place (an accumulating channel is not copied on every write).
  struct Channel {
    std::string name;
    ChannelValues::Value value;
    std::uint64_t version = 0;
    TypedMessages typed;
    bool made_here = false;  // made by this state as a non-const json

    json& writable() {
      if (!made_here || value.use_count() != 1) {
        value = make_committed(value ? *value : json());
        made_here = true;
      }
      // Made non-const here and held by nobody else: safe to change.
      return writable_committed(value);
    }
  };
  const Channel* find(const std::string& channel) const;
  // The channel's position, or npos. A few channels are found by comparing
  // names (cheaper than hashing one); many through index_.
  static constexpr std::size_t kScanned = 16;
  std::size_t slot(const std::string& channel) const {
    if (channels_.size() > kScanned) {
      auto it = index_->find(channel);
      return it == index_->end() ? npos : it->second;
    }
    for (std::size_t i = 0; i < channels_.size(); ++i)
      if (channels_[i].name == channel) return i;
    return npos;
  }
  std::size_t slot(const std::string& channel, std::size_t hint) const {
    if (hint < channels_.size() && channels_[hint].name == channel) return hint;
    return slot(channel);
  }
  void index_all();
  // The channel names in order, shared by every snapshot; made again after a
  // channel is declared.
  const ChannelValues::Names& names() const;

  std::vector<Channel> channels_;
  mutable ChannelValues::Names names_;
  // Null while kScanned channels or fewer. The copies of a state (every run
  // starts from one) share it; a state changes it only while it holds it
  // alone, and copies it first otherwise.
  std::shared_ptr<std::unordered_map<std::string, std::size_t>> index_;
  std::uint64_t global_version_ = 0;
  std::vector<ProviderOutcome> provider_outcomes_;
};

}  // namespace tarvello::graph
