#include <cstring>
#include <utility>
#include <unordered_set>

#include "sdk/json/reader.h"

namespace ovra::json {
namespace {

namespace od = simdjson::ondemand;
using Kind = Scanner::Found::Kind;

// One walk over a text. Each level knows which paths still lead through it
// (a bit per path), so a value no path names is only checked.
class Walk {
 public:
  Walk(std::span<const Scanner::Path> paths, std::span<Scanner::Found> found, std::size_t max_depth,
       bool backslash_free)
      : paths_(paths), found_(found), max_depth_(max_depth), backslash_free_(backslash_free) {}

  // `level` is the number of steps from the root to the object.
  bool object(od::object object, std::uint32_t alive, std::size_t level) {
    if (level + 1 > max_depth_) return false;
    // Small objects compare names pairwise; larger ones keep a set, so an
    // object of many members costs linear time.
    constexpr std::size_t kPairwise = 16;
    std::string_view names[kPairwise];
    std::size_t count = 0;
    std::unordered_set<std::string_view> many;
    for (auto result : object) {
      od::field field;
      std::string_view name;
      // The unescaped names live in the parser's string buffer until the next text.
      if (std::move(result).get(field) != simdjson::SUCCESS || field.unescaped_key().get(name) != simdjson::SUCCESS)
        return false;
      if (count < kPairwise) {
        for (std::size_t i = 0; i < count; ++i)
          if (names[i] == name) return false;
        names[count++] = name;
      } else {
        if (many.empty()) many.insert(names, names + kPairwise);
        if (!many.insert(name).second) return false;
      }
      std::uint32_t next = 0;
      for (std::uint32_t bits = alive; bits != 0; bits &= bits - 1) {
        auto p = static_cast<std::size_t>(__builtin_ctz(bits));
        const Scanner::Step& step = paths_[p].steps[level];
        if (!step.is_index && step.name == name) next |= std::uint32_t{1} << p;
      }
      if (!value(field.value(), next, level + 1)) return false;
    }
    return true;
  }

 private:
  bool array(od::array array, std::uint32_t alive, std::size_t level) {
    if (level + 1 > max_depth_) return false;
    std::size_t index = 0;
    for (auto result : array) {
      od::value item;
      if (std::move(result).get(item) != simdjson::SUCCESS) return false;
      std::uint32_t next = 0;
      for (std::uint32_t bits = alive; bits != 0; bits &= bits - 1) {
        auto p = static_cast<std::size_t>(__builtin_ctz(bits));
        const Scanner::Step& step = paths_[p].steps[level];
        if (step.is_index && step.index == index) next |= std::uint32_t{1} << p;
      }
      if (!value(item, next, level + 1)) return false;
      ++index;
    }
    return true;
  }

  // `alive` holds the paths that lead to this value or through it.
  bool value(od::value v, std::uint32_t alive, std::size_t level) {
    std::uint32_t here = 0;
    std::uint32_t below = 0;
    for (std::uint32_t bits = alive; bits != 0; bits &= bits - 1) {
      auto p = static_cast<std::size_t>(__builtin_ctz(bits));
      (paths_[p].size == level ? here : below) |= std::uint32_t{1} << p;
    }
    od::json_type type;
    if (v.type().get(type) != simdjson::SUCCESS) return false;
    Kind kind = Kind::Other;
    std::string_view text;
    switch (type) {
      case od::json_type::object: {
        od::object o;
        if (v.get_object().get(o) != simdjson::SUCCESS || !object(o, below, level)) return false;
        break;
      }
      case od::json_type::array: {
        od::array a;
        if (v.get_array().get(a) != simdjson::SUCCESS || !array(a, below, level)) return false;
        break;
      }
      case od::json_type::string:
        if (!string(v, text)) return false;
        kind = Kind::String;
        break;
      case od::json_type::number: {
        text = v.raw_json_token();  // the number as written, for a caller that compares it
        od::number n;
        if (v.get_number().get(n) != simdjson::SUCCESS) return false;
        while (!text.empty() &&
               (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r'))
          text.remove_suffix(1);
        break;
      }
      case od::json_type::boolean: {
        bool b;
        if (v.get_bool().get(b) != simdjson::SUCCESS) return false;
        break;
      }
      case od::json_type::null: {
        bool null = false;
        if (v.is_null().get(null) != simdjson::SUCCESS || !null) return false;
        kind = Kind::Null;
        break;
      }
    }
    for (std::uint32_t bits = here; bits != 0; bits &= bits - 1) {
      auto p = static_cast<std::size_t>(__builtin_ctz(bits));
      found_[p] = Scanner::Found{kind, text};
    }
    return true;
  }

  // A string without escapes is its own value, between its quotes in the
  // text (the first stage already checked its UTF-8 and refused raw control
  // characters); one with escapes is unescaped, which checks them.
  bool string(od::value v, std::string_view& out) const {
    std::string_view token = v.raw_json_token();
    while (!token.empty() &&
           (token.back() == ' ' || token.back() == '\t' || token.back() == '\n' || token.back() == '\r'))
      token.remove_suffix(1);
    if (token.size() < 2 || token.front() != '"' || token.back() != '"') return false;
    std::string_view inner = token.substr(1, token.size() - 2);
    if (!backslash_free_ && std::memchr(inner.data(), '\\', inner.size()) != nullptr)
      return v.get_string().get(out) == simdjson::SUCCESS;
    od::raw_json_string raw;
    if (v.get_raw_json_string().get(raw) != simdjson::SUCCESS) return false;
    out = inner;
    return true;
  }

  std::span<const Scanner::Path> paths_;
  std::span<Scanner::Found> found_;
  std::size_t max_depth_;
  bool backslash_free_;
};

}  // namespace

Scanner::Scanner(Limits limits) : parser_(std::make_unique<od::parser>()), limits_(limits) {}

Scanner::~Scanner() = default;

bool Scanner::scan(std::string_view text, std::size_t padding, std::span<const Path> paths, std::span<Found> found,
                   bool backslash_free) {
  if (paths.size() > kMaxPaths || found.size() < paths.size()) return false;
  for (std::size_t i = 0; i < paths.size(); ++i) found[i] = Found{};
  if (text.size() > limits_.max_bytes) return false;
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return false;
  if (padding < kPadding) {
    copy_.assign(text);
    copy_.append(kPadding, '\0');
    text = std::string_view(copy_.data(), text.size());
  }
  // The walk enforces the exact depth; simdjson's own bound only needs to let
  // every accepted depth through.
  const std::size_t depth = limits_.max_depth + 2;
  if (parser_->max_depth() != depth || parser_->capacity() < text.size()) {
    if (parser_->allocate(std::max(text.size(), parser_->capacity()), depth) != simdjson::SUCCESS) return false;
  }
  od::document doc;
  if (parser_->iterate(text.data(), text.size(), text.size() + kPadding).get(doc) != simdjson::SUCCESS) return false;
  od::json_type type;
  if (doc.type().get(type) != simdjson::SUCCESS || type != od::json_type::object) return false;
  od::object root;
  if (doc.get_object().get(root) != simdjson::SUCCESS) return false;
  std::uint32_t alive = 0;
  for (std::size_t p = 0; p < paths.size(); ++p)
    if (paths[p].size > 0) alive |= std::uint32_t{1} << p;
  if (!Walk(paths, found, limits_.max_depth, backslash_free).object(root, alive, 0)) return false;
  // Nothing may follow the root.
  const char* rest = nullptr;
  return doc.current_location().get(rest) == simdjson::OUT_OF_BOUNDS;
}

}  // namespace ovra::json
