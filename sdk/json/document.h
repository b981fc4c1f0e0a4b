#pragma once
// The SDK's JSON document: parsed once, strictly, under size and depth limits,
// and immutable afterwards. Values that carry provider JSON (tool arguments,
// wire metadata, envelopes) hold one by shared ownership, so copying a value
// shares the document instead of copying it.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace ovra::json {

// The tree the SDK keeps; object members stay in the order they were written.
using Tree = nlohmann::ordered_json;

struct Limits {
  std::size_t max_bytes;  // largest accepted text
  std::size_t max_depth;  // deepest accepted nesting; the root container is level 1
  // A number beyond 64 bits, or beyond a double's range: refused (the
  // default), or, for text a vendor sent, kept as the nearest double and as
  // an infinity, as the vendor's own clients read it, so that one such
  // number (in a tool's arguments, an extra member) leaves the rest whole.
  bool wide_numbers = false;
};

// A read-only reference to one value inside a document. It borrows: it must not
// outlive the document it came from.
class Value {
 public:
  explicit Value(const Tree& node) : node_(&node) {}

  bool is_null() const { return node_->is_null(); }
  bool is_object() const { return node_->is_object(); }
  bool is_array() const { return node_->is_array(); }
  bool is_string() const { return node_->is_string(); }
  bool is_number() const { return node_->is_number(); }
  bool is_bool() const { return node_->is_boolean(); }

  // Compact JSON text, UTF-8, non-ASCII characters written as themselves.
  std::string dump() const;

  // The SDK's own tree, for the codecs that embed a document in a larger one.
  const Tree& tree() const { return *node_; }

 private:
  const Tree* node_;
};

class Document {
 public:
  Document(Document&&) noexcept = default;
  Document& operator=(Document&&) noexcept = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  Value root() const { return Value(tree_); }

  // A new document holding a copy of a value of another document (already
  // within that document's limits, so no new check is needed).
  static Document copy_of(Value value) { return Document(Tree(value.tree())); }

 private:
  friend struct DocumentAccess;
  explicit Document(Tree tree) : tree_(std::move(tree)) {}
  Tree tree_;
};

using DocumentPtr = std::shared_ptr<const Document>;

// Why a text was refused. `offset` is the byte position the parser stopped at
// (0 for the size check).
struct ParseError {
  enum class Code { TooLarge, TooDeep, Syntax, InvalidUtf8, DuplicateKey };
  Code code;
  std::size_t offset;
  std::string message;
};

using ParseResult = std::variant<Document, ParseError>;

// Strict RFC 8259 parsing: one value, no comments, no trailing commas, no byte
// order mark, strings of valid UTF-8 with paired surrogate escapes, and no
// member name twice in one object (parsers disagree on which duplicate wins).
ParseResult parse(std::string_view text, Limits limits);

// Shares a parsed document: one allocation for the count and the document.
inline DocumentPtr share(Document&& doc) { return std::make_shared<const Document>(std::move(doc)); }

}  // namespace ovra::json
