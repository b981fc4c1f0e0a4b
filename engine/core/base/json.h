#pragma once
// The engine's JSON value. Insertion order of object members survives, so a
// dict that crosses into the engine comes back in the order it went in.
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/core/base/value_arena.h"

namespace tarvello {
// nlohmann's ordered_json, but for its allocator: large values built inside an
// ArenaScope live in an arena of their own (value_arena.h).
using json = nlohmann::basic_json<nlohmann::ordered_map, std::vector, std::string, bool, std::int64_t, std::uint64_t,
                                  double, JsonAllocator>;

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

// value.dump() into out, written without the library's per-character output:
// the same text, byte for byte. False, leaving out unspecified, when value
// holds a NaN or an infinity (which dump() would write as null).
bool dump_finite(const json& value, std::string& out);

// The arena that holds value and nothing else, now owned by value (its
// blocks go back all at once by ValueArena::release_sealed); null when value
// is not wholly and only the content of one arena, and is freed as any other.
// A value that arrives as its builder counted it is sealed by that count;
// any other is walked.
ValueArena* seal_committed(json& value) noexcept;

// The value's first block (its container, or its string); null for a value
// with none. A builder counting while building names its value by it.
const void* first_block(const json& value) noexcept;

// For whoever takes a part out of a value a builder counted (ArenaScope::built),
// or puts one into it, before it is committed: the value is then sealed by a
// walk, if at all, never by its builder's count.
void forgo_built_count(const json& value) noexcept;

// What make_committed allocates: the value, and the arena it owns, if any.
// A committed value is freed one of four ways, picked here when its last
// holder lets go: a sealed arena gives back its spans at once; otherwise
// release_members empties it bottom-up, its arena blocks (if it was unsealed
// for a change in place) going back one by one, and anything nested deeper
// than release_members reaches is left to the library's own destructor.
struct CommittedBlock {
  explicit CommittedBlock(json v) : value(std::move(v)) {}
  json value;
  ValueArena* arena = nullptr;
#ifndef NDEBUG
  // Set by make_committed only: a value reaching committed_block without it
  // was made some other way, and the cast back would name memory it lacks.
  static constexpr std::uint32_t kMade = 0x636f6d6d;
  std::uint32_t made = 0;
#endif
};
// committed_block turns a pointer to the value into one to its block, which
// holds while the value is the first member of a standard-layout block.
static_assert(std::is_standard_layout_v<CommittedBlock>, "committed_block casts the value back to its block");
static_assert(offsetof(CommittedBlock, value) == 0, "the value must start its block");
static_assert(alignof(CommittedBlock) >= alignof(json));

// Frees what block holds, leaving its value destroyed.
inline void release_committed(CommittedBlock& block) noexcept {
  // A sealed arena holds the value wholly and only (seal_committed checked).
  assert(!block.arena || block.arena->sealed());
  if (block.arena) {
    // The value's blocks all lie in the arena: nothing to walk.
    block.arena->release_sealed();
    block.arena = nullptr;
    return;
  }
  release_members(block.value);
  block.value.~json();
}

// The allocator of committed values: plain new and delete, but the value is
// freed by release_committed.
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
    if constexpr (std::is_same_v<std::remove_cv_t<U>, CommittedBlock>)
      release_committed(*p);
    else
      p->~U();
  }
  template <class U>
  bool operator==(const CommittedAllocator<U>&) const noexcept {
    return true;
  }
};

// A value to be committed (shared read-only by states, checkpoints and
// stores): one allocation, as make_shared makes. When the value is the whole
// content of an arena, the value owns that arena and is freed with it;
// otherwise release_members frees it when the last holder lets go, rather
// than the destructor's own walk, which moves every member onto a stack first.
inline std::shared_ptr<json> make_committed(json value = json()) {
  auto block = std::allocate_shared<CommittedBlock>(CommittedAllocator<CommittedBlock>{}, std::move(value));
  block->arena = seal_committed(block->value);
#ifndef NDEBUG
  block->made = CommittedBlock::kMade;
#endif
  return std::shared_ptr<json>(block, &block->value);
}

// The block of a value make_committed made (its pointer is to the block's
// first member).
inline CommittedBlock& committed_block(const std::shared_ptr<const json>& held) {
  assert(held);
  auto& block = *reinterpret_cast<CommittedBlock*>(const_cast<json*>(held.get()));
  assert(block.made == CommittedBlock::kMade && "only a value make_committed made has a block");
  return block;
}

// Replaces the value of a block make_committed made, which no one else holds.
inline void recommit(const std::shared_ptr<const json>& held, json value) {
  CommittedBlock* block = &committed_block(held);
  release_committed(*block);
  new (&block->value) json(std::move(value));
  block->arena = seal_committed(block->value);
}

// The value of a block make_committed made, which no one else holds, to be
// changed in place: it no longer owns its arena, and is freed block by block.
inline json& writable_committed(const std::shared_ptr<const json>& held) {
  CommittedBlock& block = committed_block(held);
  if (block.arena) {
    block.arena->unseal();
    block.arena = nullptr;
  }
  return block.value;
}
}  // namespace tarvello
