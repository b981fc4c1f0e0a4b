#pragma once
// The channel values a checkpoint holds. Each value sits behind a shared
// pointer to an immutable JSON value, so a channel that did not change since
// the previous checkpoint of a run shares that checkpoint's value instead of
// holding a copy: a checkpoint costs what its step changed. The channel names
// are one shared, immutable list too: the snapshots of one state all point at
// the same names. Copying a ChannelValues copies pointers; nothing ever writes
// through them, so every copy is as independent as a deep one.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/base/json.h"

namespace tarvello::graph {

class ChannelValues {
 public:
  using Value = std::shared_ptr<const json>;
  using Names = std::shared_ptr<const std::vector<std::string>>;

  // Writes one channel through `values[name] = json`.
  class Slot {
   public:
    Slot& operator=(json value) {
      owner_.set(name_, make_committed(std::move(value)));
      return *this;
    }

   private:
    friend class ChannelValues;
    Slot(ChannelValues& owner, std::string name) : owner_(owner), name_(std::move(name)) {}
    ChannelValues& owner_;
    std::string name_;
  };

  ChannelValues() = default;
  // The members of a JSON object become channels, taken from it; any other
  // JSON value is kept whole (a record some store or caller filled by hand).
  ChannelValues(json whole) { *this = std::move(whole); }  // NOLINT(google-explicit-constructor)
  // Values of the channels `names` lists, in its order (one per name).
  ChannelValues(Names names, std::vector<Value> values)
      : names_(std::move(names)), values_(std::move(values)), object_(true) {}
  ChannelValues& operator=(json whole) {
    if (!whole.is_object()) return take_other(std::move(whole));
    forgo_built_count(whole);  // its members are taken out, each committed apart
    begin_object(whole.size());
    auto& names = own_names();
    for (auto& [name, value] : object_members(whole)) {
      names.push_back(name);
      values_.push_back(make_committed(std::move(value)));
    }
    whole = json();
    return *this;
  }

  bool is_object() const noexcept { return object_; }
  std::size_t size() const noexcept { return values_.size(); }
  // The i-th channel's name and value, in order.
  const std::string& name(std::size_t i) const { return (*names_)[i]; }
  const Value& value(std::size_t i) const { return values_[i]; }
  // The shared list of names (null when there are no channels).
  const Names& names() const noexcept { return names_; }
  // The value kept whole when this is no object (null by default).
  const json& other() const noexcept { return other_; }

  // The channel's value, or null when there is none.
  Value find(const std::string& name) const {
    for (std::size_t i = 0; i < values_.size(); ++i)
      if ((*names_)[i] == name) return values_[i];
    return nullptr;
  }
  bool contains(const std::string& name) const { return find(name) != nullptr; }
  // Adds or replaces one channel; makes this an object.
  void set(const std::string& name, Value value) {
    if (!object_) {
      object_ = true;
      other_ = json();
    }
    for (std::size_t i = 0; i < values_.size(); ++i)
      if ((*names_)[i] == name) {
        values_[i] = std::move(value);
        return;
      }
    push_back(name, std::move(value));
  }
  // For appending a member known to be new, in order.
  void push_back(std::string name, Value value) {
    object_ = true;
    own_names().push_back(std::move(name));
    values_.push_back(std::move(value));
  }
  Slot operator[](const std::string& name) { return Slot(*this, name); }

  // Makes these the values of the channels `names` lists, set through the
  // list returned, one per name: a checkpoint written over an earlier one
  // keeps that one's buffer. The list comes back as it was (to be assigned
  // value by value) when it has the names' size, else empty.
  std::vector<Value>& refill(const Names& names) {
    if (names_ != names) names_ = names;
    object_ = true;
    other_ = json();
    if (values_.size() != (names ? names->size() : 0)) values_.clear();
    return values_;
  }
  // Empty, as a new object is, keeping the buffer of the values.
  void clear() noexcept {
    names_.reset();
    values_.clear();
    object_ = false;
    if (!other_.is_null()) other_ = json();
  }
  void swap(ChannelValues& other) noexcept {
    names_.swap(other.names_);
    values_.swap(other.values_);
    std::swap(object_, other.object_);
    other_.swap(other.other_);
  }

  // (name, value) pairs in order, for `for (const auto& [name, value] : values.items())`.
  std::vector<std::pair<const std::string&, const json&>> items() const {
    std::vector<std::pair<const std::string&, const json&>> out;
    out.reserve(values_.size());
    for (std::size_t i = 0; i < values_.size(); ++i) out.emplace_back((*names_)[i], *values_[i]);
    return out;
  }

  // A deep copy as one JSON value.
  json to_json() const {
    if (!object_) return other_;
    json out = json::object();
    auto& members = object_members(out);
    members.reserve(values_.size());
    for (std::size_t i = 0; i < values_.size(); ++i) members.emplace_back((*names_)[i], *values_[i]);
    return out;
  }

 private:
  ChannelValues& take_other(json whole) {
    names_.reset();
    values_.clear();
    object_ = false;
    other_ = std::move(whole);
    return *this;
  }
  void begin_object(std::size_t size) {
    names_.reset();
    values_.clear();
    values_.reserve(size);
    object_ = true;
    other_ = json();
    own_names().reserve(size);
  }

  // The names list, made this object's own before it changes: a list other
  // values share is copied first. Every list is created non-const, so the
  // sole owner may change it.
  std::vector<std::string>& own_names() {
    if (!names_ || names_.use_count() != 1)
      names_ = std::make_shared<std::vector<std::string>>(names_ ? *names_ : std::vector<std::string>{});
    return const_cast<std::vector<std::string>&>(*names_);
  }

  Names names_;
  std::vector<Value> values_;
  bool object_ = false;
  json other_;
};

// The version of each channel a checkpoint was taken at. A state's snapshot
// keeps the numbers beside the state's shared names (no JSON object per
// checkpoint); a record filled by hand or read from a store keeps the JSON it
// was given, whatever it holds, and gives it back unchanged.
class ChannelVersions {
 public:
  ChannelVersions() = default;
  ChannelVersions(const json& whole) : other_(whole) {}  // NOLINT(google-explicit-constructor)
  ChannelVersions(ChannelValues::Names names, std::vector<std::uint64_t> versions)
      : names_(std::move(names)), versions_(std::move(versions)), compact_(true) {}
  ChannelVersions& operator=(const json& whole) {
    names_.reset();
    versions_.clear();
    compact_ = false;
    other_ = whole;
    return *this;
  }

  // Whether these are the numbers beside a state's names (not JSON as given);
  // then names() and numbers() hold them, one per name.
  bool is_compact() const noexcept { return compact_; }
  const ChannelValues::Names& names() const noexcept { return names_; }
  const std::vector<std::uint64_t>& numbers() const noexcept { return versions_; }

  // {name: version}, or the JSON this was given.
  json to_json() const {
    if (!compact_) return other_;
    json out = json::object();
    auto& members = object_members(out);
    members.reserve(versions_.size());
    for (std::size_t i = 0; i < versions_.size(); ++i) members.emplace_back((*names_)[i], versions_[i]);
    return out;
  }
  // Makes these the numbers beside `names`, appended to the list returned
  // (empty, its buffer kept).
  std::vector<std::uint64_t>& refill(const ChannelValues::Names& names) {
    if (names_ != names) names_ = names;
    compact_ = true;
    other_ = json();
    versions_.clear();
    return versions_;
  }
  // Empty, as a new object is, keeping the buffer of the numbers.
  void clear() noexcept {
    names_.reset();
    versions_.clear();
    compact_ = false;
    if (!other_.is_null()) other_ = json();
  }
  void swap(ChannelVersions& other) noexcept {
    names_.swap(other.names_);
    versions_.swap(other.versions_);
    std::swap(compact_, other.compact_);
    other_.swap(other.other_);
  }

  // The channel's version as given (0 when there is none).
  json version_json(const std::string& name) const {
    if (compact_) {
      for (std::size_t i = 0; i < versions_.size(); ++i)
        if ((*names_)[i] == name) return versions_[i];
      return 0;
    }
    return other_.is_object() && other_.contains(name) ? other_[name] : json(0);
  }
  // The channel's version as a counter: 0 when there is none or it is no
  // positive integer. `hint` is where the name is expected (its index in the
  // values the versions came with).
  std::uint64_t counter(const std::string& name, std::size_t hint = 0) const {
    if (compact_) {
      if (hint < versions_.size() && (*names_)[hint] == name) return versions_[hint];
      for (std::size_t i = 0; i < versions_.size(); ++i)
        if ((*names_)[i] == name) return versions_[i];
      return 0;
    }
    if (!other_.is_object()) return 0;
    auto v = other_.find(name);
    if (v == other_.end()) return 0;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer() && v->get<std::int64_t>() > 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
    return 0;
  }

 private:
  ChannelValues::Names names_;
  std::vector<std::uint64_t> versions_;
  bool compact_ = false;
  json other_;
};

}  // namespace tarvello::graph
