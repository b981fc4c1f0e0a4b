#include "engine/core/base/value_arena.h"
#include "sdk/core/fork.h"
#include "sdk/core/sanitizers.h"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

namespace tarvello {
namespace arena_detail {
char* region_begin = nullptr;
char* region_end = nullptr;
ValueArena** owners = nullptr;
thread_local ValueArena* building = nullptr;
std::atomic<int> builders{0};
}  // namespace arena_detail

namespace {

using arena_detail::region_begin;
using arena_detail::region_end;

constexpr std::size_t kGranule = std::size_t{1} << arena_detail::kGranuleShift;  // the owner table's unit
constexpr std::size_t kFirstSpan = std::size_t{16} << 10;                        // an arena's first span
constexpr std::size_t kMaxSpan = std::size_t{2} << 20;                           // spans stop doubling here
// Span sizes: every whole number of granules up to kExactGranules (a span
// sized for a value of a few KB wastes less than a granule), then doubling.
constexpr std::size_t kExactGranules = 16;
constexpr int kClasses = 52;
// Free spans kept resident for the next arenas; beyond this they are handed
// back to the system (their addresses stay reserved and are reused).
constexpr std::size_t kResidentFree = std::size_t{128} << 20;
// While a scope builds, the live count carries this bias, so that blocks freed
// during the build can never bring it to zero.
constexpr std::int64_t kBuildingBias = std::int64_t{1} << 62;

// The sanitizers' own shadow maps leave less address space to reserve.
#if defined(OVRA_ASAN) || defined(OVRA_TSAN)
constexpr std::size_t kRegionSizes[] = {std::size_t{1} << 30};
#else
constexpr std::size_t kRegionSizes[] = {std::size_t{64} << 30, std::size_t{8} << 30, std::size_t{1} << 30};
#endif

// Under a limit on the process's address space or data (RLIMIT_AS,
// RLIMIT_DATA: job schedulers, shared hosts and sandboxes set them), the range
// takes at most this share of what the limit leaves, so the process keeps
// nearly all it had before its first arena; when that share is below
// kSmallestRegion, there is no range and values are built on the heap.
constexpr std::size_t kLimitShare = 8;
constexpr std::size_t kSmallestRegion = std::size_t{64} << 20;

// What the process uses now of what `resource` limits, from /proc: the
// address space (VmSize) or the data (VmData, writable private mappings).
// Unknown reads as nothing used: the share taken keeps the rest.
std::size_t used_of(int resource) {
  const char* field = resource == RLIMIT_AS ? "VmSize:" : "VmData:";
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (!status) return 0;
  char line[256];
  unsigned long long kib = 0;
  const std::size_t length = std::strlen(field);
  while (std::fgets(line, sizeof line, status))
    if (std::strncmp(line, field, length) == 0) {
      kib = std::strtoull(line + length, nullptr, 10);
      break;
    }
  std::fclose(status);
  return static_cast<std::size_t>(kib) << 10;
}

// The most the range may take under the process's limits.
std::size_t region_budget() {
  std::size_t budget = std::numeric_limits<std::size_t>::max();
  for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    rlimit limit{};
    if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) continue;
    const std::size_t used = used_of(resource);
    const std::size_t left = limit.rlim_cur > used ? static_cast<std::size_t>(limit.rlim_cur) - used : 0;
    budget = std::min(budget, left / kLimitShare);
  }
  return budget;
}

class Region;
Region& region();

struct FreeSpan {
  char* begin;
  bool resident;
};

// The reserved range: spans are carved from its top and kept in free lists by
// size once their arena is gone. One lock guards it; an arena takes a few
// spans in its life, so it is rarely contended.
class Region {
 public:
  Region() {
    // Whole spans of the largest size; the owner table comes on top.
    const std::size_t budget = region_budget() / (kGranule + sizeof(ValueArena*)) * kGranule / kMaxSpan * kMaxSpan;
    std::size_t tried = 0;
    for (std::size_t bytes : kRegionSizes) {
      bytes = std::min(bytes, budget);
      if (bytes < kSmallestRegion) return;
      if (bytes == tried) continue;
      tried = bytes;
      void* range = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (range == MAP_FAILED) continue;
      const std::size_t entries = bytes / kGranule;
      void* table = mmap(nullptr, entries * sizeof(ValueArena*), PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (table == MAP_FAILED) {
        munmap(range, bytes);
        continue;
      }
      owners_ = static_cast<ValueArena**>(table);
      arena_detail::owners = owners_;
      top_ = static_cast<char*>(range);
      region_begin = top_;
      region_end = top_ + bytes;
      // A child forked while another thread held the lock would wait forever
      // on its first arena.
      ovra::fork::hold_across_fork(mutex_);
      return;
    }
  }

  // A span of size_of(cls) bytes for `owner`, or null when the range is full.
  char* take(int cls, ValueArena* owner) {
    if (cls >= kClasses) return nullptr;
    const std::size_t bytes = size_of(cls);
    char* span = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto& list = free_[static_cast<std::size_t>(cls)];
      if (!list.empty()) {
        const FreeSpan f = list.back();
        list.pop_back();
        if (f.resident) resident_free_ -= bytes;
        span = f.begin;
      } else if (top_ && static_cast<std::size_t>(region_end - top_) >= bytes) {
        span = top_;
        top_ += bytes;
      }
    }
    if (span) set_owner(span, bytes, owner);
    return span;
  }

  void give_back(char* span, std::size_t bytes) noexcept {
    set_owner(span, bytes, nullptr);
    const int cls = class_of(bytes);
    std::lock_guard<std::mutex> lock(mutex_);
    bool resident = resident_free_ + bytes <= kResidentFree;
    if (resident)
      resident_free_ += bytes;
    else
      madvise(span, bytes, MADV_DONTNEED);
    try {
      free_[static_cast<std::size_t>(cls)].push_back(FreeSpan{span, resident});
    } catch (...) {
      // No room to remember it: the addresses are lost to arenas, not the memory.
      if (resident) {
        resident_free_ -= bytes;
        madvise(span, bytes, MADV_DONTNEED);
      }
    }
  }

  static int class_of(std::size_t bytes) noexcept {
    if (bytes > size_of(kClasses - 1)) return kClasses;  // larger than any span
    const std::size_t granules = std::max<std::size_t>(1, (bytes + kGranule - 1) / kGranule);
    if (granules <= kExactGranules) return static_cast<int>(granules - 1);
    int cls = static_cast<int>(kExactGranules);
    while (size_of(cls) < bytes) ++cls;
    return cls;
  }
  static std::size_t size_of(int cls) noexcept {
    if (cls < static_cast<int>(kExactGranules)) return kGranule * static_cast<std::size_t>(cls + 1);
    return (kGranule * kExactGranules) << (cls - static_cast<int>(kExactGranules) + 1);
  }

 private:
  void set_owner(char* span, std::size_t bytes, ValueArena* owner) noexcept {
    const auto first = static_cast<std::size_t>(span - region_begin) / kGranule;
    for (std::size_t i = 0; i < bytes / kGranule; ++i) __atomic_store_n(&owners_[first + i], owner, __ATOMIC_RELAXED);
  }

  std::mutex mutex_;
  char* top_ = nullptr;
  ValueArena** owners_ = nullptr;
  std::size_t resident_free_ = 0;
  std::array<std::vector<FreeSpan>, kClasses> free_;
};

// Made on first use and never destroyed: arenas may be freed by values that
// outlive every static destructor.
Region& region() {
  static Region* r = new Region();
  return *r;
}

std::size_t round_to_class(std::size_t bytes) { return Region::size_of(Region::class_of(bytes)); }

std::atomic<std::size_t> arenas{0};

}  // namespace

std::size_t live_arenas() noexcept { return arenas.load(std::memory_order_relaxed); }

namespace arena_detail {

void* allocate_slow(ValueArena& arena, std::size_t bytes, std::size_t align) {
  if (!arena.full_) {
    if (bytes + align > arena.next_span_ / 2) {
      // A large block gets a span of its own; the current span goes on
      // serving the small ones.
      if (char* span = arena.take_span(bytes + align)) {
        ++arena.built_;
        return span;
      }
    } else if (arena.grow(bytes, align)) {
      return allocate_in(arena, bytes, align);  // the new span has room for it
    }
  }
  return ::operator new(bytes);
}

void release_block(void* block) noexcept {
  ValueArena* arena = arena_of(block);
  if (arena && !arena->sealed_.load(std::memory_order_relaxed)) arena->drop();
}

void note_slow(ValueArena& arena, const std::string& text) noexcept {
  if (arena.uncounted_) return;
  try {
    arena.heap_strings_.push_back(const_cast<std::string*>(&text));
  } catch (...) {
    arena.uncounted_ = true;  // a text not noted would be lost with the arena
  }
}

}  // namespace arena_detail

char* ValueArena::take_span(std::size_t bytes) {
  const std::size_t size = round_to_class(bytes);
  char* span = region().take(Region::class_of(bytes), this);
  if (span) {
    // Recorded before it serves: a failed push must not leave a span nobody owns.
    try {
      spans_.push_back(Span{span, size});
      return span;
    } catch (...) {
      region().give_back(span, size);
    }
  }
  full_ = true;
  return nullptr;
}

bool ValueArena::grow(std::size_t bytes, std::size_t align) {
  const std::size_t want = std::max(next_span_, bytes + align);
  char* span = take_span(want);
  if (!span) return false;
  cur_ = span;
  end_ = span + round_to_class(want);
  next_span_ = std::min(next_span_ * 2, kMaxSpan);
  return true;
}

ValueArena::~ValueArena() {
  for (const Span& span : spans_) region().give_back(span.begin, span.bytes);
  arenas.fetch_sub(1, std::memory_order_relaxed);
}

void ValueArena::drop() noexcept {
  if (live_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void forgo_build_count() noexcept {
  if (ValueArena* arena = arena_detail::building) arena->uncounted_ = true;
}

bool ValueArena::holds_only(std::int64_t blocks) const noexcept {
  return !building_ && live_.load(std::memory_order_acquire) == blocks;
}

void ValueArena::seal(std::vector<std::string*> heap_strings) noexcept {
  heap_strings_ = std::move(heap_strings);
  sealed_.store(true, std::memory_order_relaxed);
}

bool ValueArena::seal_as_built(const void* root) noexcept {
  if (!root || built_root_.load(std::memory_order_relaxed) != root || !holds_only(built_live_)) return false;
  sealed_.store(true, std::memory_order_relaxed);
  return true;
}

bool ValueArena::noted_texts(std::vector<std::string*> walked) const {
  std::vector<std::string*> noted = heap_strings_;
  std::sort(noted.begin(), noted.end());
  std::sort(walked.begin(), walked.end());
  return noted == walked;
}

void ValueArena::unseal() noexcept {
  forgo_count();  // the value is changed in place from now on
  heap_strings_.clear();
  sealed_.store(false, std::memory_order_release);
}

void ValueArena::release_sealed() noexcept {
  for (std::string* s : heap_strings_) s->~basic_string();
  delete this;
}

ArenaScope::ArenaScope(bool large, std::size_t first_span) : outer_(arena_detail::building) {
  if (large && (region(), region_begin)) {
    try {
      arena_ = new ValueArena();
      arenas.fetch_add(1, std::memory_order_relaxed);
      arena_->next_span_ = first_span ? std::min(round_to_class(first_span), kMaxSpan) : kFirstSpan;
      arena_->live_.store(kBuildingBias, std::memory_order_relaxed);
      arena_->building_ = true;
      arena_detail::builders.fetch_add(1, std::memory_order_relaxed);
    } catch (const std::bad_alloc&) {
      arena_ = nullptr;
    }
  }
  arena_detail::building = arena_;
}

ArenaScope::~ArenaScope() {
  arena_detail::building = outer_;
  if (!arena_) return;
  arena_->building_ = false;
  arena_detail::builders.fetch_sub(1, std::memory_order_relaxed);
  const bool counted = root_ && !arena_->full_ && !arena_->uncounted_;
  if (!counted) arena_->heap_strings_ = {};  // only a walk can seal it, which notes its own
  const std::int64_t delta = arena_->built_ - kBuildingBias;
  const std::int64_t live = arena_->live_.fetch_add(delta, std::memory_order_acq_rel) + delta;
  if (live == 0) {
    delete arena_;
  } else if (counted) {
    // The builder's value holds the arena here; nobody else reaches it yet.
    arena_->built_live_ = live;
    arena_->built_root_.store(root_, std::memory_order_relaxed);
  }
}

}  // namespace tarvello
