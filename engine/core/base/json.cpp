#include "engine/core/base/json.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>

namespace tarvello {
namespace {

// Deeper values are freed as any other: the walk below recurses.
constexpr int kSealDepth = 200;

bool text_on_heap(const std::string& s) noexcept {
  const char* data = s.data();
  const char* self = reinterpret_cast<const char*>(&s);
  return data < self || data >= self + sizeof(s);
}

// Counts the blocks of value, all of which must lie in arena, and notes the
// strings whose text is on the heap (a std::string allocates its text
// itself). False when a block lies elsewhere or the value is too deep.
class BlockCount {
 public:
  explicit BlockCount(ValueArena* arena) : arena_(arena) {}

  bool walk(const json& value, int depth) {
    if (depth > kSealDepth) {
      too_deep_ = true;
      return false;
    }
    switch (value.type()) {
      case json::value_t::object: {
        const auto& members = value.get_ref<const json::object_t&>();
        if (!own(&members) || (members.capacity() && !own(members.data()))) return false;
        for (const auto& [name, member] : members) {
          if (text_on_heap(name) && !note(name)) return false;
          if (needs_walk(member) && !walk(member, depth + 1)) return false;
        }
        return true;
      }
      case json::value_t::array: {
        const auto& elements = value.get_ref<const json::array_t&>();
        if (!own(&elements) || (elements.capacity() && !own(elements.data()))) return false;
        for (const json& element : elements)
          if (needs_walk(element) && !walk(element, depth + 1)) return false;
        return true;
      }
      case json::value_t::string: {
        const auto& text = value.get_ref<const json::string_t&>();
        return own(&text) && (!text_on_heap(text) || note(text));
      }
      case json::value_t::binary: return false;
      default: return true;
    }
  }

  std::int64_t blocks() const { return blocks_; }
  bool too_deep() const { return too_deep_; }
  std::vector<std::string*>& heap_strings() { return heap_strings_; }

 private:
  static bool needs_walk(const json& value) { return value.is_structured() || value.is_string() || value.is_binary(); }

  bool own(const void* block) {
    if (arena_of(block) != arena_) return false;
    ++blocks_;
    return true;
  }

  bool note(const std::string& text) {
    try {
      heap_strings_.push_back(const_cast<std::string*>(&text));
      return true;
    } catch (...) {
      return false;
    }
  }

  ValueArena* arena_;
  std::int64_t blocks_ = 0;
  bool too_deep_ = false;
  std::vector<std::string*> heap_strings_;
};

// A thread's buffer for JSON text: kept between dumps (a large value's text
// is written into memory already touched), unless it grew past kKeptScratch.
struct Scratch {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;
};
thread_local Scratch scratch;
constexpr std::size_t kKeptScratch = std::size_t{8} << 20;

// The bytes a JSON string holds as they are: printable ASCII but the quote
// and the backslash.
constexpr auto kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

// Copies a short piece with a few fixed-size moves instead of a call.
inline void copy_piece(char* to, const char* from, std::size_t n) {
  if (n > 16) {
    std::memcpy(to, from, n);
  } else if (n >= 8) {
    std::uint64_t a, b;
    std::memcpy(&a, from, 8);
    std::memcpy(&b, from + n - 8, 8);
    std::memcpy(to, &a, 8);
    std::memcpy(to + n - 8, &b, 8);
  } else if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, from, 4);
    std::memcpy(&b, from + n - 4, 4);
    std::memcpy(to, &a, 4);
    std::memcpy(to + n - 4, &b, 4);
  } else {
    for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
  }
}

// Writes JSON text into the thread's scratch buffer, so that a token costs a
// copy into place rather than an append call, and the text is copied out once.
class TextWriter {
 public:
  TextWriter() : buffer_(std::move(scratch)) {
    if (!buffer_.data) grow(std::size_t{64} << 10);
  }
  ~TextWriter() {
    if (buffer_.size <= kKeptScratch) scratch = std::move(buffer_);
  }
  TextWriter(const TextWriter&) = delete;
  TextWriter& operator=(const TextWriter&) = delete;

  void take(std::string& out) const { out.assign(buffer_.data.get(), used_); }

  bool value(const json& v) {
    switch (v.type()) {
      case json::value_t::null: put("null", 4); return true;
      case json::value_t::boolean:
        if (v.get_ref<const json::boolean_t&>())
          put("true", 4);
        else
          put("false", 5);
        return true;
      case json::value_t::number_integer: return integer(v.get_ref<const json::number_integer_t&>());
      case json::value_t::number_unsigned: return integer(v.get_ref<const json::number_unsigned_t&>());
      case json::value_t::number_float: {
        const double x = v.get_ref<const json::number_float_t&>();
        if (!std::isfinite(x)) return false;
        char* at = room(64);
        used_ += static_cast<std::size_t>(nlohmann::detail::to_chars(at, at + 64, x) - at);
        return true;
      }
      case json::value_t::string: text(v.get_ref<const json::string_t&>(), &v); return true;
      case json::value_t::array: {
        put('[');
        bool first = true;
        for (const json& element : v.get_ref<const json::array_t&>()) {
          if (!first) put(',');
          first = false;
          if (!value(element)) return false;
        }
        put(']');
        return true;
      }
      case json::value_t::object: {
        put('{');
        bool first = true;
        for (const auto& [name, member] : v.get_ref<const json::object_t&>()) {
          if (!first) put(',');
          first = false;
          text(name, nullptr);
          put(':');
          if (!value(member)) return false;
        }
        put('}');
        return true;
      }
      default: {
        const std::string dumped = v.dump();  // binary and discarded values, as the library writes them
        put(dumped.data(), dumped.size());
        return true;
      }
    }
  }

 private:
  template <class Int>
  bool integer(Int n) {
    char* at = room(24);
    used_ += static_cast<std::size_t>(std::to_chars(at, at + 24, n).ptr - at);
    return true;
  }

  // Plain ASCII text needs only its quotes; anything else (escapes, UTF-8 to
  // check) is written by the library, so its rules and errors stay its own.
  void text(const std::string& s, const json* node) {
    for (const char c : s) {
      if (!kPlain[static_cast<unsigned char>(c)]) {
        const std::string dumped = node ? node->dump() : json(s).dump();
        put(dumped.data(), dumped.size());
        return;
      }
    }
    char* at = room(s.size() + 2);
    at[0] = '"';
    copy_piece(at + 1, s.data(), s.size());
    at[s.size() + 1] = '"';
    used_ += s.size() + 2;
  }

  char* room(std::size_t n) {
    if (used_ + n > buffer_.size) [[unlikely]]
      grow(std::max(buffer_.size * 2, used_ + n + 256));
    return buffer_.data.get() + used_;
  }
  void put(char c) {
    *room(1) = c;
    ++used_;
  }
  void put(const char* p, std::size_t n) {
    copy_piece(room(n), p, n);
    used_ += n;
  }
  void grow(std::size_t size) {
    std::unique_ptr<char[]> bigger(new char[size]);
    if (used_) std::memcpy(bigger.get(), buffer_.data.get(), used_);
    buffer_.data = std::move(bigger);
    buffer_.size = size;
  }

  Scratch buffer_;
  std::size_t used_ = 0;
};

}  // namespace

bool dump_finite(const json& value, std::string& out) {
  TextWriter writer;
  if (!writer.value(value)) return false;
  writer.take(out);
  return true;
}

const void* first_block(const json& value) noexcept {
  switch (value.type()) {
    case json::value_t::object: return &value.get_ref<const json::object_t&>();
    case json::value_t::array: return &value.get_ref<const json::array_t&>();
    case json::value_t::string: return &value.get_ref<const json::string_t&>();
    default: return nullptr;
  }
}

void forgo_built_count(const json& value) noexcept {
  if (const void* root = first_block(value))
    if (ValueArena* arena = arena_of(root)) arena->forgo_count();
}

ValueArena* seal_committed(json& value) noexcept {
  const void* root = first_block(value);
  if (!root) return nullptr;
  ValueArena* arena = arena_of(root);
  if (!arena || arena->sealed()) return nullptr;
  if (arena->seal_as_built(root)) {
#ifndef NDEBUG
    // Builds with debug checks (the sanitizer builds) check the builder's
    // word against the walk it stands for (as deep as the walk goes: a
    // sealed value is freed without recursion, however deep).
    BlockCount count(arena);
    const bool walked = count.walk(value, 0);
    assert((count.too_deep() || (walked && arena->holds_only(count.blocks()))) &&
           "a value sealed as built holds every block of its arena and no other");
    assert((count.too_deep() || arena->noted_texts(count.heap_strings())) &&
           "a value sealed as built has every heap text noted");
    (void)walked;
#endif
    return arena;
  }
  BlockCount count(arena);
  if (!count.walk(value, 0) || !arena->holds_only(count.blocks())) return nullptr;
  arena->seal(std::move(count.heap_strings()));
  return arena;
}

}  // namespace tarvello
