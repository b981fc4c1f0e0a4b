#pragma once
// The channel values a checkpoint holds. Each value sits behind a shared
// pointer to an immutable JSON value, so a channel that did not change since
// the previous checkpoint of a run shares that checkpoint's value instead of
// holding a copy: a checkpoint costs what its step changed. Copying a
// ChannelValues copies pointers; nothing ever writes through them, so every
// copy is as independent as a deep one.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/json.h"

namespace tarvello::graph {

class ChannelValues {
 public:
  using Value = std::shared_ptr<const json>;
  using Member = std::pair<std::string, Value>;

  // Writes one channel through `values[name] = json`.
  class Slot {
   public:
    Slot& operator=(json value) {
      owner_.set(name_, std::make_shared<const json>(std::move(value)));
      return *this;
    }

   private:
    friend class ChannelValues;
    Slot(ChannelValues& owner, std::string name) : owner_(owner), name_(std::move(name)) {}
    ChannelValues& owner_;
    std::string name_;
  };

  ChannelValues() = default;
  // The members of a JSON object become channels; any other JSON value is
  // kept whole (a record some store or caller filled by hand).
  ChannelValues(const json& whole) { *this = whole; }  // NOLINT(google-explicit-constructor)
  ChannelValues& operator=(const json& whole) {
    members_.clear();
    object_ = whole.is_object();
    other_ = object_ ? json() : whole;
    if (object_) {
      members_.reserve(whole.size());
      for (const auto& [name, value] : whole.items()) members_.emplace_back(name, std::make_shared<const json>(value));
    }
    return *this;
  }

  bool is_object() const noexcept { return object_; }
  std::size_t size() const noexcept { return members_.size(); }
  const std::vector<Member>& members() const noexcept { return members_; }
  // The value kept whole when this is no object (null by default).
  const json& other() const noexcept { return other_; }

  // The channel's value, or null when there is none.
  Value find(const std::string& name) const {
    for (const auto& [n, v] : members_)
      if (n == name) return v;
    return nullptr;
  }
  bool contains(const std::string& name) const { return find(name) != nullptr; }
  // Adds or replaces one channel; makes this an object.
  void set(const std::string& name, Value value) {
    if (!object_) {
      object_ = true;
      other_ = json();
    }
    for (auto& [n, v] : members_)
      if (n == name) {
        v = std::move(value);
        return;
      }
    members_.emplace_back(name, std::move(value));
  }
  // For appending a member known to be new, in order.
  void push_back(std::string name, Value value) {
    object_ = true;
    members_.emplace_back(std::move(name), std::move(value));
  }
  Slot operator[](const std::string& name) { return Slot(*this, name); }

  // (name, value) pairs in order, for `for (const auto& [name, value] : values.items())`.
  std::vector<std::pair<const std::string&, const json&>> items() const {
    std::vector<std::pair<const std::string&, const json&>> out;
    out.reserve(members_.size());
    for (const auto& [n, v] : members_) out.emplace_back(n, *v);
    return out;
  }

  // A deep copy as one JSON value.
  json to_json() const {
    if (!object_) return other_;
    json out = json::object();
    auto& members = static_cast<json::object_t::Container&>(out.get_ref<json::object_t&>());
    members.reserve(members_.size());
    for (const auto& [n, v] : members_) members.emplace_back(n, *v);
    return out;
  }

 private:
  std::vector<Member> members_;
  bool object_ = false;
  json other_;
};

}  // namespace tarvello::graph
