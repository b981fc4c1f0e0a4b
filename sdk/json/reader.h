#pragma once
// Reading JSON texts in place, for hot paths that look at a few members of
// many small documents (stream events): the same strict checks as parse(),
// without building a tree for each text. A Document is built only for a value
// that must outlive the next read.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "sdk/json/document.h"

namespace ovra::json {

// A value of the text a Reader read last; valid until that reader reads again
// or is destroyed. A default View is absent: every query on it answers
// "absent", "not that type" or an empty string.
class View {
 public:
  View() = default;
  explicit View(simdjson::dom::element e) : element_(e), present_(true) {}

  explicit operator bool() const { return present_; }
  bool is_null() const { return present_ && element_.is_null(); }
  bool is_object() const { return present_ && element_.is_object(); }
  bool is_array() const { return present_ && element_.is_array(); }
  bool is_string() const { return present_ && element_.is_string(); }
  bool is_integer() const { return present_ && (element_.is_int64() || element_.is_uint64()); }

  // The member of that name; absent when this is not an object or has none.
  View member(std::string_view name) const {
    simdjson::dom::element out;
    if (!is_object() || element_.get_object().value_unsafe().at_key(name).get(out) != simdjson::SUCCESS) return {};
    return View(out);
  }
  // The item at that index; absent when this is not an array or is shorter.
  View item(std::size_t index) const {
    simdjson::dom::element out;
    if (!is_array() || element_.get_array().value_unsafe().at(index).get(out) != simdjson::SUCCESS) return {};
    return View(out);
  }
  // The text of a string; empty for anything else.
  std::string_view string() const { return is_string() ? element_.get_string().value_unsafe() : std::string_view(); }

  simdjson::dom::element element() const { return element_; }

 private:
  simdjson::dom::element element_;
  bool present_ = false;
};

class Reader {
 public:
  explicit Reader(Limits limits);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The root of `text` when parse() would accept it; nullopt otherwise (and
  // parse() then tells why). Invalidates the views of the previous read.
  // When at least kPadding bytes after the text may be read, the text is read
  // where it is instead of being copied into the parser first.
  static constexpr std::size_t kPadding = simdjson::SIMDJSON_PADDING;
  std::optional<View> read(std::string_view text, std::size_t padding = 0);

  // A document holding a copy of a value read, to keep past the next read.
  static Document document(View value);

 private:
  std::unique_ptr<simdjson::dom::parser> parser_;
  Limits limits_;
};

// Reads a text for a few of its values, without a tree of it: the whole text
// is checked as strictly as parse() checks it (every value read, names
// distinct within an object, nesting within the limit, nothing after the
// root), while only the values at the paths asked for are kept. A string
// without escapes is handed over where it lies in the text, so reading a
// large string copies none of it. The root must be an object.
class Scanner {
 public:
  // One step of a path: a member name, or an array index.
  struct Step {
    std::string_view name;
    std::size_t index = 0;
    bool is_index = false;
  };
  static constexpr Step item(std::size_t index) { return Step{{}, index, true}; }
  static constexpr Step member(std::string_view name) { return Step{name, 0, false}; }

  static constexpr std::size_t kMaxSteps = 4;
  static constexpr std::size_t kMaxPaths = 16;
  struct Path {
    std::array<Step, kMaxSteps> steps{};
    std::size_t size = 0;
  };

  // What was found at one path.
  struct Found {
    enum class Kind : std::uint8_t { Absent, Null, String, Other };
    Kind kind = Kind::Absent;
    std::string_view text;  // the value of a string; a number as written
    explicit operator bool() const { return kind != Kind::Absent && kind != Kind::Null; }
  };

  explicit Scanner(Limits limits);
  ~Scanner();
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  // Fills `found` (one entry per path, at most kMaxPaths) and returns true
  // when parse() would accept `text` and its root is an object; false
  // otherwise (parse() then tells why). The strings found stay valid until
  // the next scan, and as long as `text` does. With at least kPadding
  // readable bytes after the text it is read where it is, else copied first.
  // A text known to hold no backslash has no escaped string, and its strings
  // are taken as they lie without looking for one.
  static constexpr std::size_t kPadding = simdjson::SIMDJSON_PADDING;
  bool scan(std::string_view text, std::size_t padding, std::span<const Path> paths, std::span<Found> found,
            bool backslash_free = false);

 private:
  std::unique_ptr<simdjson::ondemand::parser> parser_;
  std::string copy_;  // an unpadded text, copied with padding
  Limits limits_;
};

}  // namespace ovra::json
