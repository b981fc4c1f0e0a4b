#pragma once
// Arenas for large JSON values, and for values of a few KB in a span sized to
// them. A value built inside an ArenaScope takes its containers and strings
// from one arena: bump allocation while it is built,
// and, once the whole arena is known to hold nothing but that value (see
// seal_committed in json.h), freeing it gives back a few spans instead of
// one heap block per string, array and object. A builder that knows what it
// built (the conversion from Python, the stores' parse) counts while building,
// so committing its value seals the arena without walking the value.
//
// Every arena lives in one address range reserved at the first large value,
// so whether a block came from an arena is two compares. Under a limit on the
// process's address space or data, the range takes only a small share of what
// the limit leaves (none when that share is small). A block of an arena may still be
// freed one at a time, on any thread (a value moved out of an arena value,
// an exception while building): each arena counts its live blocks and gives
// its spans back when the count reaches zero. When the range cannot be
// reserved, or is full, values are built on the heap as usual.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

namespace tarvello {

class ValueArena;

namespace arena_detail {
// The reserved range; both null when there is none. Set once, before any
// arena exists.
extern char* region_begin;
extern char* region_end;
// The arena owning each granule of the range (null for a free one).
inline constexpr int kGranuleShift = 12;
extern ValueArena** owners;
// The arena the current thread builds into, or null.
extern thread_local ValueArena* building;
// Scopes building an arena now, on any thread: while there are none, an
// allocation goes to the heap without reading `building`.
extern std::atomic<int> builders;

void* allocate_slow(ValueArena& arena, std::size_t bytes, std::size_t align);
inline void* allocate_in(ValueArena& arena, std::size_t bytes, std::size_t align);
void release_block(void* block) noexcept;
void note_slow(ValueArena& arena, const std::string& text) noexcept;

inline bool in_region(const void* p) noexcept {
  const char* c = static_cast<const char*>(p);
  return c >= region_begin && c < region_end;
}
}  // namespace arena_detail

// The arena a block of the reserved range belongs to; null for any other
// pointer.
inline ValueArena* arena_of(const void* block) noexcept {
  if (!arena_detail::in_region(block)) return nullptr;
  const auto granule = static_cast<std::size_t>(static_cast<const char*>(block) - arena_detail::region_begin) >>
                       arena_detail::kGranuleShift;
  return __atomic_load_n(&arena_detail::owners[granule], __ATOMIC_RELAXED);
}
// Arenas not yet freed, in this process.
std::size_t live_arenas() noexcept;

// For a builder that counts while building (see ArenaScope::built): notes a
// string of the value it builds in the current thread's arena, made with its
// final text, whose text lies on the heap (a std::string allocates it
// itself); the sealed arena frees it. Nothing when no arena builds here.
inline void note_heap_text(const std::string& text) noexcept {
  if (arena_detail::builders.load(std::memory_order_relaxed) == 0) return;
  ValueArena* arena = arena_detail::building;
  const char* self = reinterpret_cast<const char*>(&text);
  if (arena && (text.data() < self || text.data() >= self + sizeof(text))) arena_detail::note_slow(*arena, text);
}
// For such a builder: it let go of something it had noted (a member named
// twice takes the later value), so its count of the current thread's arena is
// not to be trusted; its value is sealed by a walk, if at all.
void forgo_build_count() noexcept;

class ValueArena {
 public:
  // Whether the arena is closed (no more building), and its live blocks are
  // exactly `blocks`: then nothing outside the value being sealed holds any
  // of them.
  bool holds_only(std::int64_t blocks) const noexcept;
  // Marks the arena as owned by one committed value: its spans go back by
  // release_sealed, never block by block. `heap_strings` are the strings of
  // the value whose text lives on the heap; release_sealed frees them.
  void seal(std::vector<std::string*> heap_strings) noexcept;
  bool sealed() const noexcept { return sealed_.load(std::memory_order_relaxed); }
  // Frees a sealed arena: its heap strings, then its spans, then itself. The
  // value it held must not be touched again.
  void release_sealed() noexcept;
  // Seals the arena for the value whose first block is `root`, without a
  // walk, when its builder vouched for it (ArenaScope::built) and not one of
  // its blocks was freed since: the value is still as built.
  bool seal_as_built(const void* root) noexcept;
  // The root a builder vouched for, for as long as its word holds.
  const void* built_root() const noexcept { return built_root_.load(std::memory_order_relaxed); }
  // Whether the texts noted while building are exactly `walked` (a check of
  // the builder's word, for builds with debug checks).
  bool noted_texts(std::vector<std::string*> walked) const;
  // Withdraws the builder's word: a part was taken out of its value, or put
  // into it, after the build.
  void forgo_count() noexcept { built_root_.store(nullptr, std::memory_order_relaxed); }
  // Hands a sealed arena's value back to block-by-block freeing, before the
  // value is changed in place. Its live count is still exact: nothing could
  // free a block of a value nobody may change.
  void unseal() noexcept;

  ValueArena(const ValueArena&) = delete;
  ValueArena& operator=(const ValueArena&) = delete;

 private:
  friend class ArenaScope;
  friend void* arena_detail::allocate_slow(ValueArena&, std::size_t, std::size_t);
  friend void* arena_detail::allocate_in(ValueArena&, std::size_t, std::size_t);
  friend void arena_detail::release_block(void*) noexcept;
  friend void arena_detail::note_slow(ValueArena&, const std::string&) noexcept;
  friend void forgo_build_count() noexcept;
  struct Span {
    char* begin;
    std::size_t bytes;
  };

  ValueArena() = default;
  ~ValueArena();
  void drop() noexcept;                // one live block (or the builder's hold) less
  char* take_span(std::size_t bytes);  // a span of at least `bytes`, recorded; null once full
  bool grow(std::size_t bytes, std::size_t align);

  std::atomic<std::int64_t> live_{1};  // live blocks, plus one while a scope builds
  char* cur_ = nullptr;
  char* end_ = nullptr;
  std::size_t next_span_;
  std::vector<Span> spans_;
  std::vector<std::string*> heap_strings_;
  std::int64_t built_ = 0;  // blocks handed out, counted by the building thread alone
  // What a builder vouched for: the first block of its value, and the arena's
  // live blocks when the build ended (every one of them the value's).
  std::atomic<const void*> built_root_{nullptr};
  std::int64_t built_live_ = 0;
  bool building_ = false;
  bool full_ = false;       // the reserved range had no room: build on the heap
  bool uncounted_ = false;  // a note failed or the builder forwent its count
  std::atomic<bool> sealed_{false};
};

// The bump of the current span; anything else out of line.
inline void* arena_detail::allocate_in(ValueArena& arena, std::size_t bytes, std::size_t align) {
  const auto at = (reinterpret_cast<std::uintptr_t>(arena.cur_) + (align - 1)) & ~(std::uintptr_t{align} - 1);
  char* p = reinterpret_cast<char*>(at);
  if (arena.cur_ && p <= arena.end_ && bytes <= static_cast<std::size_t>(arena.end_ - p)) [[likely]] {
    arena.cur_ = p + bytes;
    ++arena.built_;
    return p;
  }
  return allocate_slow(arena, bytes, align);
}

// Builds what the current thread allocates for JSON values into a new arena
// while it lives, when `large` (a small value is not worth a span of its own).
// Scopes nest; a nested scope that is not large lets its blocks go to the heap.
// A builder that knows about how many bytes of blocks its value takes gives
// them as `first_span`: the arena's first span is then the fewest whole
// granules holding them (not the 16 KB a large value starts with), so that a
// value of a few KB kept for long costs about its own size.
class ArenaScope {
 public:
  explicit ArenaScope(bool large, std::size_t first_span = 0);
  ~ArenaScope();
  // Counting while building: the builder's word that `root` is the first
  // block of the value it built here and returns, that every block it took
  // from the arena and still holds is that value's, and that it noted each
  // of the value's heap texts (note_heap_text). Committing that value as
  // built then seals the arena by its count (seal_committed). Whoever takes
  // a part out of such a value, or puts one into it, before it is committed
  // must copy the part, or forgo the count (json.h: forgo_built_count).
  void built(const void* root) noexcept { root_ = root; }
  ArenaScope(const ArenaScope&) = delete;
  ArenaScope& operator=(const ArenaScope&) = delete;

 private:
  ValueArena* arena_ = nullptr;
  ValueArena* outer_;
  const void* root_ = nullptr;
};

// Lets the current thread's JSON blocks go to the heap while it lives: for
// work inside an ArenaScope that is not part of the value being built (user
// code called back while converting).
class ArenaPause {
 public:
  ArenaPause() noexcept : outer_(arena_detail::building) { arena_detail::building = nullptr; }
  ~ArenaPause() { arena_detail::building = outer_; }
  ArenaPause(const ArenaPause&) = delete;
  ArenaPause& operator=(const ArenaPause&) = delete;

 private:
  ValueArena* outer_;
};

// The allocator of the engine's JSON values: the current thread's arena while
// one is building, the heap otherwise. Blocks go back to wherever they came
// from, whoever frees them.
template <class T>
struct JsonAllocator {
  using value_type = T;
  JsonAllocator() noexcept = default;
  template <class U>
  JsonAllocator(const JsonAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)

  T* allocate(std::size_t n) {
    if (arena_detail::builders.load(std::memory_order_relaxed) != 0)
      if (ValueArena* arena = arena_detail::building)
        return static_cast<T*>(arena_detail::allocate_in(*arena, n * sizeof(T), alignof(T)));
    return std::allocator<T>{}.allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (arena_detail::in_region(p))
      arena_detail::release_block(p);
    else
      std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const JsonAllocator<U>&) const noexcept {
    return true;
  }
  template <class U>
  bool operator!=(const JsonAllocator<U>&) const noexcept {
    return false;
  }
};

}  // namespace tarvello
