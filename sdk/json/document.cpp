#include "sdk/json/document.h"
#include "sdk/json/reader.h"

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

namespace ovra::json {

struct DocumentAccess {
  static Document make(Tree tree) { return Document(std::move(tree)); }
};

std::string Value::dump() const { return node_->dump(-1, ' ', false, Tree::error_handler_t::strict); }

namespace {

// The numbers of a text that no double holds (1e309, an integer of four
// hundred digits), which the library's parser refuses as a whole text: by
// their place among the text's numbers, each with the infinity it stands
// for, and the text with each written as a 0 padded to its length (so that
// offsets stay true), which the parser reads.
struct OutOfRange {
  std::string text;
  std::map<std::size_t, double> values;
};

OutOfRange out_of_range_numbers(std::string_view text) {
  OutOfRange out{std::string(text), {}};
  const char point = *std::localeconv()->decimal_point;  // strtod reads the locale's
  std::size_t ordinal = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    if (c != '-' && (c < '0' || c > '9')) continue;
    std::size_t end = i + 1;
    while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || std::strchr("+-.eE", text[end]) != nullptr))
      ++end;
    std::string token(text.substr(i, end - i));
    std::replace(token.begin(), token.end(), '.', point);
    double value = std::strtod(token.c_str(), nullptr);
    if (std::isinf(value)) {
      out.values[ordinal] = value;
      out.text.replace(i, end - i, "0" + std::string(end - i - 1, ' '));
    }
    ++ordinal;
    i = end - 1;
  }
  return out;
}

// Builds the tree through the library's own DOM builder and refuses, on the
// way, what the plain parser would let through: nesting over the limit,
// duplicate member names, and integers too large for 64 bits (which the plain
// parser would round to a double without a word). With wide numbers such an
// integer is kept as that double, and one beyond a double's range as an
// infinity: the text around it stays whole, and a reader that needs an
// integer there refuses it by its member's name.
class StrictBuilder {
 public:
  using Dom = nlohmann::detail::json_sax_dom_parser<Tree>;
  using number_integer_t = Tree::number_integer_t;
  using number_unsigned_t = Tree::number_unsigned_t;
  using number_float_t = Tree::number_float_t;
  using string_t = Tree::string_t;
  using binary_t = Tree::binary_t;

  // `out_of_range`: the numbers the text given to the parser holds as 0, by
  // their place, with the values they stand for.
  StrictBuilder(Tree& out, Limits limits, const std::map<std::size_t, double>* out_of_range = nullptr)
      : dom_(out, /*allow_exceptions=*/false), limits_(limits), out_of_range_(out_of_range) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) {
    if (auto value = stood_for()) return dom_.number_float(*value, {});
    return dom_.number_integer(v);
  }
  bool number_unsigned(number_unsigned_t v) {
    if (auto value = stood_for()) return dom_.number_float(*value, {});
    return dom_.number_unsigned(v);
  }
  bool number_float(number_float_t v, const string_t& literal) {
    if (auto value = stood_for()) return dom_.number_float(*value, literal);
    if (!limits_.wide_numbers && literal.find_first_of(".eE") == string_t::npos)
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
    bool utf8 =
        what.find("ill-formed UTF-8") != std::string_view::npos || what.find("surrogate") != std::string_view::npos;
    // The parser's text ends by quoting what it last read: raw bytes of the
    // input, which may be anything (invalid UTF-8, a secret). The reason and
    // the offset say enough.
    if (auto quote = what.find("; last read:"); quote != std::string_view::npos) what = what.substr(0, quote);
    number_overflow_ = what.find("number overflow") != std::string_view::npos;
    if (number_overflow_) what = "a number beyond a double's range";  // the library's text quotes the number
    error_ = ParseError{utf8 ? ParseError::Code::InvalidUtf8 : ParseError::Code::Syntax, position, std::string(what)};
    return false;
  }

  std::optional<ParseError>& error() { return error_; }
  // The text was refused for a number beyond a double's range.
  bool number_overflow() const { return number_overflow_; }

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

  // The value the next number stands for, when the text holds it as 0.
  std::optional<double> stood_for() {
    std::size_t ordinal = numbers_++;
    if (!out_of_range_) return std::nullopt;
    auto it = out_of_range_->find(ordinal);
    if (it == out_of_range_->end()) return std::nullopt;
    return it->second;
  }

  Dom dom_;
  Limits limits_;
  const std::map<std::size_t, double>* out_of_range_;
  std::size_t numbers_ = 0;
  bool number_overflow_ = false;
  std::size_t depth_ = 0;
  std::vector<std::set<std::string>> keys_;
  std::optional<ParseError> error_;
};

// The fast reader: simdjson validates the text (grammar, UTF-8, escapes and
// surrogate pairs, numbers that fit 64 bits or a finite double), `checked`
// refuses duplicate names and nesting over the limit, and `build` makes the
// tree. Anything refused is parsed again by the strict builder above, whose
// error (kind, offset, message) is the one reported, so both readers agree on
// every answer and only the valid texts take the fast way.
using Element = simdjson::dom::element;
using Type = simdjson::dom::element_type;

bool checked(Element e, std::size_t depth_left) {
  Type type = e.type();
  if (type != Type::OBJECT && type != Type::ARRAY) return true;
  if (depth_left == 0) return false;
  if (type == Type::ARRAY) {
    simdjson::dom::array array = e.get_array().value_unsafe();
    for (Element item : array)
      if (!checked(item, depth_left - 1)) return false;
    return true;
  }
  // Small objects compare names pairwise; larger ones keep a set, so an
  // object of many members costs linear time.
  constexpr std::size_t kPairwise = 16;
  std::string_view names[kPairwise];
  std::size_t count = 0;
  std::unordered_set<std::string_view> many;
  simdjson::dom::object object = e.get_object().value_unsafe();
  for (auto field : object) {
    if (count < kPairwise) {
      for (std::size_t i = 0; i < count; ++i)
        if (names[i] == field.key) return false;
      names[count++] = field.key;
    } else {
      if (many.empty()) many.insert(names, names + kPairwise);
      if (!many.insert(field.key).second) return false;
    }
    if (!checked(field.value, depth_left - 1)) return false;
  }
  return true;
}

void build(Element e, Tree& out) {
  switch (e.type()) {
    case Type::OBJECT: {
      simdjson::dom::object object = e.get_object().value_unsafe();
      out = Tree::object();
      auto& members = out.get_ref<Tree::object_t&>();
      members.reserve(object.size());
      // Names are known to be distinct: append, instead of the map's search.
      for (auto field : object) {
        members.Container::emplace_back(std::string(field.key), Tree());
        build(field.value, members.back().second);
      }
      return;
    }
    case Type::ARRAY: {
      simdjson::dom::array array = e.get_array().value_unsafe();
      out = Tree::array();
      auto& items = out.get_ref<Tree::array_t&>();
      items.reserve(array.size());
      for (Element item : array) build(item, items.emplace_back());
      return;
    }
    case Type::STRING: out = std::string(e.get_string().value_unsafe()); return;
    case Type::INT64: {
      // The library's own reader keeps non-negative integers unsigned.
      std::int64_t v = e.get_int64().value_unsafe();
      if (v >= 0)
        out = static_cast<Tree::number_unsigned_t>(v);
      else
        out = static_cast<Tree::number_integer_t>(v);
      return;
    }
    case Type::UINT64: out = static_cast<Tree::number_unsigned_t>(e.get_uint64().value_unsafe()); return;
    case Type::DOUBLE: out = static_cast<Tree::number_float_t>(e.get_double().value_unsafe()); return;
    case Type::BOOL: out = e.get_bool().value_unsafe(); return;
    case Type::NULL_VALUE: out = nullptr; return;
  }
}

// The walks recurse once per level, so deeper limits take the strict builder,
// which keeps its own stack.
constexpr std::size_t kFastMaxDepth = 256;

// Parses with `parser` and checks; the root on success.
std::optional<Element> fast_read(simdjson::dom::parser& parser, std::string_view text, Limits limits,
                                 bool padded = false) {
  if (limits.max_depth > kFastMaxDepth) return std::nullopt;
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  // The walk enforces the exact depth; simdjson's own bound only needs to
  // let every accepted depth through and stop runaway nesting early.
  std::size_t depth = limits.max_depth + 2;
  if (parser.max_depth() != depth || parser.capacity() < text.size()) {
    if (parser.allocate(std::max(text.size(), parser.capacity()), depth) != simdjson::SUCCESS) return std::nullopt;
  }
  Element root;
  if (parser.parse(text.data(), text.size(), /*realloc_if_needed=*/!padded).get(root) != simdjson::SUCCESS)
    return std::nullopt;
  if (!checked(root, limits.max_depth)) return std::nullopt;
  return root;
}

// One simdjson parser per thread, reused: its buffers grow to the largest text
// read, and are given back after a text over this size.
constexpr std::size_t kKeptParserBytes = 1 << 20;

std::optional<Tree> fast_parse(std::string_view text, Limits limits) {
  thread_local simdjson::dom::parser parser;
  std::optional<Tree> tree;
  if (auto root = fast_read(parser, text, limits)) build(*root, tree.emplace());
  if (parser.capacity() > kKeptParserBytes) parser = simdjson::dom::parser();
  return tree;
}

ParseResult strict_parse(std::string_view text, Limits limits,
                         const std::map<std::size_t, double>* out_of_range = nullptr) {
  Tree tree;
  StrictBuilder builder(tree, limits, out_of_range);
  bool ok = false;
  try {
    ok = Tree::sax_parse(text.begin(), text.end(), &builder, Tree::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false);
  } catch (const nlohmann::json::exception& e) {
    return ParseError{ParseError::Code::Syntax, 0, e.what()};
  }
  // Numbers beyond a double's range are read as the infinities they stand
  // for, in a second pass: they are rare, and finding them costs a scan.
  if (builder.number_overflow() && limits.wide_numbers && !out_of_range) {
    OutOfRange found = out_of_range_numbers(text);
    if (!found.values.empty()) return strict_parse(found.text, limits, &found.values);
  }
  if (!ok || builder.error())
    return builder.error() ? std::move(*builder.error()) : ParseError{ParseError::Code::Syntax, 0, "invalid JSON text"};
  return DocumentAccess::make(std::move(tree));
}

}  // namespace

Reader::Reader(Limits limits) : parser_(std::make_unique<simdjson::dom::parser>()), limits_(limits) {}

Reader::~Reader() = default;

std::optional<View> Reader::read(std::string_view text, std::size_t padding) {
  if (text.size() > limits_.max_bytes) return std::nullopt;
  // No search for a NUL byte first (parse() makes one): simdjson reads the
  // whole length and refuses a NUL anywhere, unescaped in a string or not.
  if (auto root = fast_read(*parser_, text, limits_, padding >= kPadding)) return View(*root);
  return std::nullopt;
}

Document Reader::document(View value) {
  Tree tree;
  build(value.element(), tree);
  return DocumentAccess::make(std::move(tree));
}

ParseResult parse(std::string_view text, Limits limits) {
  if (text.size() > limits.max_bytes)
    return ParseError{ParseError::Code::TooLarge, 0,
                      "JSON text of " + std::to_string(text.size()) + " bytes exceeds the limit of " +
                          std::to_string(limits.max_bytes)};
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF")
    return ParseError{ParseError::Code::Syntax, 0, "byte order mark before JSON text"};
  // A raw NUL is never valid JSON, and both readers would take it for the end
  // of the text: whatever follows it would be accepted unread.
  if (auto nul = text.find('\0'); nul != std::string_view::npos)
    return ParseError{ParseError::Code::Syntax, nul, "NUL byte in JSON text"};
  if (auto tree = fast_parse(text, limits)) return DocumentAccess::make(std::move(*tree));
  return strict_parse(text, limits);
}

}  // namespace ovra::json
