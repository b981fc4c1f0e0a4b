#pragma once
// The engine's JSON value. Insertion order of object members survives, so a
// dict that crosses into the engine comes back in the order it went in.
#include <cstddef>
#include <memory>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace tarvello {
using json = nlohmann::ordered_json;

// An object's members as the vector nlohmann's ordered_map keeps them in
// (and derives from): walking or appending them this way skips the map's
// lookups by key, for code that makes or reads members whose names it knows
// to be unique. value must be an object.
inline json::object_t::Container& object_members(json& value) {
  return static_cast<json::object_t::Container&>(value.get_ref<json::object_t&>());
}

// Empties value's containers bottom-up by plain recursion, leaving value an
// empty container. nlohmann's destructor never recurses (deep input must not
// overflow the stack), so it allocates a stack for every container that still
// has members; freeing a small document that way costs several times what
// building it did. Containers nested deeper than kDepth are left to it.
inline void release_members(json& value, int depth = 0) noexcept {
  constexpr int kDepth = 48;
  if (depth >= kDepth) return;
  if (value.is_object()) {
    auto& members = object_members(value);
    for (auto& member : members)
      if (member.second.is_structured()) release_members(member.second, depth + 1);
    members.clear();
  } else if (value.is_array()) {
    auto& elements = value.get_ref<json::array_t&>();
    for (json& element : elements)
      if (element.is_structured()) release_members(element, depth + 1);
    elements.clear();
  }
}

// The allocator of committed values: plain new and delete, but the value is
// emptied by release_members before it is destroyed.
template <class T>
struct CommittedAllocator {
  using value_type = T;
  CommittedAllocator() noexcept = default;
  template <class U>
  CommittedAllocator(const CommittedAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>{}.deallocate(p, n); }
  template <class U>
  void destroy(U* p) noexcept {
    if constexpr (std::is_same_v<std::remove_cv_t<U>, json>) release_members(*const_cast<json*>(p));
    p->~U();
  }
  template <class U>
  bool operator==(const CommittedAllocator<U>&) const noexcept {
    return true;
  }
};

// A value to be committed (shared read-only by states, checkpoints and
// stores): one allocation, as make_shared makes, and freed by
// release_members when the last holder lets go rather than by the
// destructor's own walk, which moves every member onto a stack first.
inline std::shared_ptr<json> make_committed(json value = json()) {
  return std::allocate_shared<json>(CommittedAllocator<json>{}, std::move(value));
}
}  // namespace tarvello
