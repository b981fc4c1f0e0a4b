#include "engine/core/base/json_parse.h"

#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace tarvello {
namespace {

// Objects of at most this many members are checked for a repeated name
// pair by pair; larger ones through a hash set.
constexpr std::size_t kPairwise = 16;

// Whether members holds a name twice.
bool has_repeats(const json::object_t::Container& members) {
  const std::size_t n = members.size();
  if (n <= kPairwise) {
    for (std::size_t i = 1; i < n; ++i)
      for (std::size_t j = 0; j < i; ++j)
        if (members[i].first == members[j].first) return true;
    return false;
  }
  std::unordered_set<std::string_view> seen;
  seen.reserve(n);
  for (const auto& member : members)
    if (!seen.insert(member.first).second) return true;
  return false;
}

// Folds each repeated name into its first place, which takes the last value.
void fold_repeats(json::object_t::Container& members) {
  const std::size_t n = members.size();
  std::vector<std::size_t> first(n);
  {
    std::unordered_map<std::string_view, std::size_t> place;
    place.reserve(n);
    for (std::size_t i = 0; i < n; ++i) first[i] = place.emplace(members[i].first, i).first->second;
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (first[i] != i) {
      members[first[i]].second = std::move(members[i].second);
      continue;
    }
    if (kept != i) {
      // Member names are const: a member moves by being built anew in place.
      using Member = json::object_t::value_type;
      members[kept].~Member();
      new (&members[kept]) Member(std::move(members[i]));
    }
    ++kept;
  }
  while (members.size() > kept) members.pop_back();
}

// Builds the value from the reader's events, as the library's own builder
// does, but for how members are added (see the header). An object's members
// are gathered apart and moved into it whole once it is complete: its members'
// vector, growing, would copy every member (a member's name is const), and the
// whole value under it. Inside an arena it counts while building: it notes each
// heap text of the value as it is placed (a name once its object is complete),
// and forgoes the count when it lets a value go (a repeated name) or holds
// bytes elsewhere.
class Builder {
 public:
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  Builder(json& root, std::size_t max_depth) : root_(root), max_depth_(max_depth) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(json::number_integer_t v) { return put(v); }
  bool number_unsigned(json::number_unsigned_t v) { return put(v); }
  bool number_float(json::number_float_t v, const string_t&) { return put(v); }
  bool string(string_t& v) {
    note_heap_text(place(std::move(v))->get_ref<const string_t&>());
    return true;
  }
  bool binary(binary_t& v) {
    forgo_build_count();  // its bytes are no block of the arena
    return put(std::move(v));
  }

  bool start_object(std::size_t) {
    open(json::value_t::object);
    if (gathered_.size() == objects_) gathered_.emplace_back();
    ++objects_;
    return true;
  }
  bool start_array(std::size_t) { return open(json::value_t::array); }

  bool key(string_t& name) {
    auto& members = gathered_[objects_ - 1];
    members.emplace_back(std::move(name), nullptr);
    member_ = &members.back().second;
    return true;
  }

  bool end_object() {
    auto& members = object_members(*stack_.back());
    auto& gathered = gathered_[--objects_];
    members.reserve(gathered.size());
    for (auto& [name, value] : gathered) members.emplace_back(std::move(name), std::move(value));
    gathered.clear();  // its room serves the next object at this depth
    if (has_repeats(members)) {
      forgo_build_count();
      fold_repeats(members);
    }
    for (const auto& member : members) note_heap_text(member.first);
    stack_.pop_back();
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    throw e;
  }

 private:
  bool open(json::value_t type) {
    // The container's own level is one more than the containers around it.
    if (stack_.size() >= max_depth_)
      throw JsonTooDeep("JSON text nests deeper than " + std::to_string(max_depth_) + " levels");
    stack_.push_back(place(type));
    return true;
  }

  template <class Value>
  bool put(Value&& v) {
    place(std::forward<Value>(v));
    return true;
  }

  template <class Value>
  json* place(Value&& v) {
    if (stack_.empty()) {
      root_ = json(std::forward<Value>(v));
      return &root_;
    }
    json& container = *stack_.back();
    if (container.is_array()) {
      auto& elements = container.get_ref<json::array_t&>();
      elements.emplace_back(std::forward<Value>(v));
      return &elements.back();
    }
    *member_ = json(std::forward<Value>(v));
    return member_;
  }

  json& root_;
  std::size_t max_depth_;
  std::vector<json*> stack_;
  json* member_ = nullptr;
  // The members of each object being read, by its depth among them.
  std::vector<std::vector<std::pair<std::string, json>>> gathered_;
  std::size_t objects_ = 0;
};

}  // namespace

json parse_json(std::string_view text, std::size_t max_depth) {
  json value;
  Builder builder(value, max_depth);
  json::sax_parse(text.begin(), text.end(), &builder);
  return value;
}

json parse_cbor(const std::vector<std::uint8_t>& bytes) {
  json value;
  Builder builder(value, kAnyDepth);
  json::sax_parse(bytes, &builder, json::input_format_t::cbor);
  return value;
}

}  // namespace tarvello
