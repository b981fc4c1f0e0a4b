#include "sdk/json/document.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ovra::json {

struct DocumentAccess {
  static Document make(Tree tree) { return Document(std::move(tree)); }
};

std::string Value::dump() const {
  return node_->dump(-1, ' ', false, Tree::error_handler_t::strict);
}

namespace {

// Builds the tree through the library's own DOM builder and refuses, on the
// way, what the plain parser would let through: nesting over the limit,
// duplicate member names, and integers too large for 64 bits (which the plain
// parser would round to a double without a word).
class StrictBuilder {
 public:
  using Dom = nlohmann::detail::json_sax_dom_parser<Tree>;
  using number_integer_t = Tree::number_integer_t;
  using number_unsigned_t = Tree::number_unsigned_t;
  using number_float_t = Tree::number_float_t;
  using string_t = Tree::string_t;
  using binary_t = Tree::binary_t;

  StrictBuilder(Tree& out, Limits limits) : dom_(out, /*allow_exceptions=*/false), limits_(limits) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& literal) {
    if (literal.find_first_of(".eE") == string_t::npos)
      return refuse(ParseError::Code::Syntax, "integer " + literal + " does not fit 64 bits");
    return dom_.number_float(v, literal);
  }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) {
    if (!open()) return false;
    keys_.emplace_back();
    return dom_.start_object(n);
  }
  bool key(string_t& k) {
    if (!keys_.back().insert(k).second)
      return refuse(ParseError::Code::DuplicateKey, "duplicate object member \"" + k + "\"");
    return dom_.key(k);
  }
  bool end_object() {
    --depth_;
    keys_.pop_back();
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return open() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string&, const Exception& e) {
    std::string_view what = e.what();
    bool utf8 = what.find("ill-formed UTF-8") != std::string_view::npos ||
                what.find("surrogate") != std::string_view::npos;
    error_ = ParseError{utf8 ? ParseError::Code::InvalidUtf8 : ParseError::Code::Syntax, position,
                        std::string(what)};
    return false;
  }

  std::optional<ParseError>& error() { return error_; }

 private:
  bool open() {
    if (++depth_ > limits_.max_depth)
      return refuse(ParseError::Code::TooDeep,
                    "JSON nesting exceeds the limit of " + std::to_string(limits_.max_depth));
    return true;
  }
  bool refuse(ParseError::Code code, std::string message) {
    error_ = ParseError{code, 0, std::move(message)};
    return false;
  }

  Dom dom_;
  Limits limits_;
  std::size_t depth_ = 0;
  std::vector<std::set<std::string>> keys_;
  std::optional<ParseError> error_;
};

}  // namespace

ParseResult parse(std::string_view text, Limits limits) {
  if (text.size() > limits.max_bytes)
    return ParseError{ParseError::Code::TooLarge, 0,
                      "JSON text of " + std::to_string(text.size()) + " bytes exceeds the limit of " +
                          std::to_string(limits.max_bytes)};
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF")
    return ParseError{ParseError::Code::Syntax, 0, "byte order mark before JSON text"};

  Tree tree;
  StrictBuilder builder(tree, limits);
  bool ok = false;
  try {
    ok = Tree::sax_parse(text.begin(), text.end(), &builder, Tree::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false);
  } catch (const nlohmann::json::exception& e) {
    return ParseError{ParseError::Code::Syntax, 0, e.what()};
  }
  if (!ok || builder.error())
    return builder.error() ? std::move(*builder.error())
                           : ParseError{ParseError::Code::Syntax, 0, "invalid JSON text"};
  return DocumentAccess::make(std::move(tree));
}

}  // namespace ovra::json
