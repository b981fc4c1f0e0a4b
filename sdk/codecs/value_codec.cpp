/*
 * Turns messages, usage, errors and whole outcomes into JSON trees and back, and trees into text
 * and back. Writing runs from the public functions down to the part, count and stop helpers;
 * reading mirrors it, with a Reader for each object that has a fixed set of members. A Reader
 * notes the members it is asked for, and its done() refuses the others, so a member added on the
 * writing side must be read on the other side too. Missing members mostly take a default, while
 * wrong types and unknown names throw DecodeError with the path to the value.
 */
#include "sdk/codecs/value_codec.h"

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "sdk/core/limits.h"

namespace ovra::codecs {
namespace {

// Written by outcome_to_json and compared by outcome_from_json. Raising it makes stored outcomes
// marked with 1 unreadable unless the reader is taught to accept both.
constexpr int kFormatVersion = 1;

// --- writing ---------------------------------------------------------------

void put_doc(Tree& out, const char* key, const json::DocumentPtr& doc) {
  // Reader::doc turns the missing member back into a null pointer.
  if (doc) out[key] = doc->root().tree();  // absent documents are left out
}

// A value without a name, such as a number cast to the enumeration, fails while writing instead of
// leaving an empty name in the output.
template <class E>
std::string name_of(E value) {
  auto name = enum_name(value);
  if (name.empty()) throw EncodeError("enumeration value " + std::to_string(int(value)) + " has no name");
  return std::string(name);
}

Tree strings(const std::vector<std::string>& list) {
  Tree out = Tree::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

// Unset becomes null and an empty string stays "", so Reader::opt_str can tell the two apart.
Tree opt_string(const std::optional<std::string>& s) { return s ? Tree(*s) : Tree(nullptr); }

// Each branch writes a "type" tag that part_from compares letter by letter, so the two must change
// together. A part kind without a branch would come out as an empty object, which part_from
// refuses as an unknown type.
Tree part_to_json(const MessagePart& part) {
  Tree out = Tree::object();
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        // The tests must be if constexpr: each branch names members the other part types lack, and
        // only discarded branches escape compilation.
        if constexpr (std::is_same_v<P, Text>) {
          out["type"] = "text";
          out["value"] = p.value;
        } else if constexpr (std::is_same_v<P, Refusal>) {
          out["type"] = "refusal";
          out["text"] = p.text;
          out["raw_code"] = p.raw_code;
        } else if constexpr (std::is_same_v<P, ToolCall>) {
          out["type"] = "tool_call";
          out["id"] = p.id;
          out["name"] = p.name;
          out["kind"] = name_of(p.kind);
          put_doc(out, "input", p.input);
          out["wire_type"] = p.wire_type;
          put_doc(out, "wire_metadata", p.wire_metadata);
        } else if constexpr (std::is_same_v<P, InvalidToolCall>) {
          out["type"] = "invalid_tool_call";
          out["id"] = p.id;
          out["name"] = p.name;
          out["kind"] = name_of(p.kind);
          out["raw_fragment"] = p.raw_fragment;
          out["reason"] = name_of(p.reason);
          out["wire_type"] = p.wire_type;
          put_doc(out, "wire_metadata", p.wire_metadata);
        } else if constexpr (std::is_same_v<P, Thinking>) {
          out["type"] = "thinking";
          out["text"] = p.text;
          out["signature"] = opt_string(p.signature);
        } else if constexpr (std::is_same_v<P, RedactedThinking>) {
          out["type"] = "redacted_thinking";
          out["data"] = p.data;
        } else if constexpr (std::is_same_v<P, ServerToolResult>) {
          out["type"] = "server_tool_result";
          out["tool_use_id"] = p.tool_use_id;
          out["wire_type"] = p.wire_type;
          put_doc(out, "content", p.content);
        } else if constexpr (std::is_same_v<P, ToolResult>) {
          out["type"] = "tool_result";
          out["tool_use_id"] = p.tool_use_id;
          out["content"] = p.content;
          out["is_error"] = p.is_error;
          // Written only when the host data exists; part_from takes both a missing member and null
          // as none.
          if (p.host)
            out["host"] = Tree{{"name", p.host->name},
                               {"status", p.host->status},
                               {"retryable", p.host->retryable},
                               {"effect_uncertain", p.host->effect_uncertain}};
        } else if constexpr (std::is_same_v<P, Reasoning>) {
          out["type"] = "reasoning";
          out["id"] = p.id;
          out["summary"] = strings(p.summary);
          out["encrypted_content"] = opt_string(p.encrypted_content);
          out["status"] = opt_string(p.status);
          out["content"] = strings(p.content);
        } else if constexpr (std::is_same_v<P, Opaque>) {
          out["type"] = "opaque";
          out["wire_type"] = p.wire_type;
          put_doc(out, "wire_metadata", p.wire_metadata);
        } else if constexpr (std::is_same_v<P, Image>) {
          out["type"] = "image";
          out["mime"] = p.mime;
          // The data is held through a pointer, and a null pointer is written as null so that it
          // differs from an empty string.
          out["data"] = p.data ? Tree(*p.data) : Tree(nullptr);
          out["detail"] = name_of(p.detail);
        } else if constexpr (std::is_same_v<P, Thought>) {
          out["type"] = "thought";
          out["summary"] = strings(p.summary);
          out["signature"] = opt_string(p.signature);
        }
      },
      part);
  return out;
}

Tree count_to_json(const Count& c) { return Tree{{"value", c.value}, {"evidence", name_of(c.evidence)}}; }

Tree stop_to_json(const StopReason& s) {
  Tree out{{"kind", name_of(s.kind)}, {"raw", s.raw}, {"sequence", opt_string(s.sequence)}};
  put_doc(out, "details", s.details);
  return out;
}

Tree raw_events_to_json(const std::vector<RawWire>& events) {
  Tree out = Tree::array();
  for (const auto& e : events) {
    Tree item{{"type", e.type}};
    put_doc(item, "payload", e.payload);
    out.push_back(std::move(item));
  }
  return out;
}

Tree partial_to_json(const PartialCompletion& p) {
  Tree out = Tree::object();
  out["messages"] = messages_to_json(p.messages);
  out["usage"] = usage_to_json(p.usage);
  // A partial answer can break off before any stop reason, so null is allowed here, while
  // completion_to_json always writes a stop object.
  out["stop"] = p.stop ? stop_to_json(*p.stop) : Tree(nullptr);
  put_doc(out, "wire_envelope", p.wire_envelope);
  out["raw_events"] = raw_events_to_json(p.raw_events);
  return out;
}

// --- reading ---------------------------------------------------------------

// Reads the members of one object and refuses members it was not asked for.
class Reader {
 public:
  // Refuses arrays, strings, null and the like at once, so the other methods can rely on having an
  // object.
  Reader(const Tree& tree, std::string path) : tree_(tree), path_(std::move(path)) {
    if (!tree.is_object()) fail("expected an object");
  }
  ~Reader() = default;

  // Puts the path in front of the message, as in "outcome.failure.error: member kind must be a
  // member name".
  [[noreturn]] void fail(const std::string& what) const {
    throw DecodeError((path_.empty() ? std::string("value") : path_) + ": " + what);
  }

  // Notes the key even when the member is missing, and every other read method goes through here,
  // which is what lets done() know the full set of expected names. The pointer it returns leads
  // into the caller's tree.
  const Tree* find(const char* key) {
    seen_.insert(key);
    auto it = tree_.find(key);
    return it == tree_.end() ? nullptr : &*it;
  }
  std::string sub(const char* key) const { return path_ + "." + key; }

  // A missing member gives the fallback, but null is an error here; opt_str is the one that
  // accepts null.
  std::string str(const char* key, std::string fallback = {}) {
    const Tree* v = find(key);
    if (!v) return fallback;
    if (!v->is_string()) fail(std::string("member ") + key + " must be a string");
    return v->get<std::string>();
  }
  // Missing and null both read as unset; any other value that is not a string is refused.
  std::optional<std::string> opt_str(const char* key) {
    const Tree* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) fail(std::string("member ") + key + " must be a string or null");
    return v->get<std::string>();
  }
  // A missing member reads as false; null and numbers such as 0 or 1 are refused.
  bool boolean(const char* key) {
    const Tree* v = find(key);
    if (!v) return false;
    if (!v->is_boolean()) fail(std::string("member ") + key + " must be a boolean");
    return v->get<bool>();
  }
  // Reads any integer type without letting a value wrap. A missing member gives 0, and fractions,
  // including 1.0, are refused.
  template <class Int>
  Int integer(const char* key) {
    const Tree* v = find(key);
    if (!v) return Int{};
    // Has to be tested first: the library's is_number_integer is true for unsigned numbers too,
    // and those above the signed 64-bit maximum would not survive the read in the other branch.
    if (v->is_number_unsigned()) {
      auto u = v->get<std::uint64_t>();
      // For a 32-bit unsigned Int, 4294967295 is returned, while 4294967296 falls through to the
      // failure at the end.
      if (u <= std::uint64_t(std::numeric_limits<Int>::max())) return static_cast<Int>(u);
    } else if (v->is_number_integer()) {
      auto i = v->get<std::int64_t>();
      // The test for i < 0 guards the cast after it, where -1 would turn into
      // 18446744073709551615. With a 32-bit signed Int, -5 passes the lower bound and is returned;
      // with an unsigned Int the lower bound is 0 and -5 fails.
      if (i >= std::int64_t(std::numeric_limits<Int>::min()) &&
          (i < 0 || std::uint64_t(i) <= std::uint64_t(std::numeric_limits<Int>::max())))
        return static_cast<Int>(i);
    }
    fail(std::string("member ") + key + " must be an integer in range");
  }
  // A missing member gives an empty list, but null or a single element that is not a string
  // refuses the whole list.
  std::vector<std::string> strings(const char* key) {
    std::vector<std::string> out;
    const Tree* v = find(key);
    if (!v) return out;
    if (!v->is_array()) fail(std::string("member ") + key + " must be an array of strings");
    for (const auto& s : *v) {
      if (!s.is_string()) fail(std::string("member ") + key + " must be an array of strings");
      out.push_back(s.get<std::string>());
    }
    return out;
  }
  // The fallback covers only a missing member. A name that is present but unknown is an error, so
  // it cannot turn into the default unnoticed.
  template <class E>
  E enumeration(const char* key, E fallback) {
    const Tree* v = find(key);
    if (!v) return fallback;
    if (!v->is_string()) fail(std::string("member ") + key + " must be a member name");
    auto e = enum_from_name<E>(v->get<std::string>());
    if (!e) fail(std::string("member ") + key + ": unknown name \"" + v->get<std::string>() + "\"");
    return *e;
  }
  // Makes a separate Document by writing the member to text and parsing it again, so the result
  // does not depend on the tree and obeys the same limits as from_text. A null member is not
  // treated as missing: its text "null" goes to the parser like any other value.
  json::DocumentPtr doc(const char* key) {
    const Tree* v = find(key);
    if (!v) return nullptr;
    std::string text;
    try {
      // The strict handler makes the dump throw on bytes that are not UTF-8 instead of replacing
      // them, so the stored data is never altered silently.
      text = v->dump(-1, ' ', false, Tree::error_handler_t::strict);
    } catch (const nlohmann::json::exception&) {
      fail(std::string("member ") + key + " holds a string that is not UTF-8");
    }
    auto parsed = json::parse(text, kJsonLimits);
    if (auto* err = std::get_if<json::ParseError>(&parsed)) fail(std::string("member ") + key + ": " + err->message);
    return json::share(std::get<json::Document>(std::move(parsed)));
  }
  // Members nobody asked for are refused: a misspelt member never passes silently.
  void done() const {
    // To be called after the last read, because a member not yet asked for counts as unknown. The
    // destructor does not do it, so each function that makes a Reader must call it.
    for (auto it = tree_.begin(); it != tree_.end(); ++it)
      if (!seen_.count(it.key())) fail("unknown member \"" + it.key() + "\"");
  }

 private:
  // Only a reference, so the tree has to outlive the Reader and every pointer that find() gave
  // out.
  const Tree& tree_;
  std::string path_;
  std::set<std::string> seen_;
};

// May return the caller's empty tree by reference, so that tree must live as long as the result is
// used; the callers pass static ones.
const Tree& array_at(Reader& r, const char* key, const Tree& empty) {
  const Tree* v = r.find(key);
  if (!v) return empty;
  if (!v->is_array()) r.fail(std::string("member ") + key + " must be an array");
  return *v;
}

// A count without evidence reads as Reported, and one without a value as 0.
Count count_from(const Tree& tree, const std::string& path) {
  Reader r(tree, path);
  Count c;
  c.value = r.integer<std::uint64_t>("value");
  c.evidence = r.enumeration("evidence", Evidence::Reported);
  r.done();
  return c;
}

// Missing and null both mean that the count is unknown, which differs from a count of 0.
std::optional<Count> opt_count(Reader& r, const char* key) {
  const Tree* v = r.find(key);
  if (!v || v->is_null()) return std::nullopt;
  return count_from(*v, r.sub(key));
}

// The type is read first and decides which members are asked for. The final done() therefore also
// refuses members that belong to another kind, such as a "signature" on a "text" part.
MessagePart part_from(const Tree& tree, const std::string& path) {
  Reader r(tree, path);
  std::string type = r.str("type");
  MessagePart out;
  if (type == "text") {
    out = Text{r.str("value")};
  } else if (type == "refusal") {
    // Braced initialisers run from left to right and fill the fields in order, so these reads must
    // follow the order of the struct's members.
    out = Refusal{r.str("text"), r.str("raw_code")};
  } else if (type == "tool_call") {
    ToolCall p;
    p.id = r.str("id");
    p.name = r.str("name");
    p.kind = r.enumeration("kind", ToolCallKind::ClientExecuted);
    p.input = r.doc("input");
    p.wire_type = r.str("wire_type");
    p.wire_metadata = r.doc("wire_metadata");
    out = std::move(p);
  } else if (type == "invalid_tool_call") {
    InvalidToolCall p;
    p.id = r.str("id");
    p.name = r.str("name");
    p.kind = r.enumeration("kind", ToolCallKind::ClientExecuted);
    p.raw_fragment = r.str("raw_fragment");
    p.reason = r.enumeration("reason", InvalidReason::Other);
    p.wire_type = r.str("wire_type");
    p.wire_metadata = r.doc("wire_metadata");
    out = std::move(p);
  } else if (type == "thinking") {
    out = Thinking{r.str("text"), r.opt_str("signature")};
  } else if (type == "redacted_thinking") {
    out = RedactedThinking{r.str("data")};
  } else if (type == "server_tool_result") {
    ServerToolResult p;
    p.tool_use_id = r.str("tool_use_id");
    p.wire_type = r.str("wire_type");
    p.content = r.doc("content");
    out = std::move(p);
  } else if (type == "tool_result") {
    ToolResult p;
    p.tool_use_id = r.str("tool_use_id");
    p.content = r.str("content");
    p.is_error = r.boolean("is_error");
    // find() marks host as seen even when it is null, so done() does not object to it.
    if (const Tree* h = r.find("host"); h && !h->is_null()) {
      Reader hr(*h, r.sub("host"));
      p.host = ToolResultHostMetadata{hr.str("name"), hr.str("status"), hr.boolean("retryable"),
                                      hr.boolean("effect_uncertain")};
      // The outer done() checks only that host itself is expected; the members inside need this
      // call of their own.
      hr.done();
    }
    out = std::move(p);
  } else if (type == "reasoning") {
    Reasoning p;
    p.id = r.str("id");
    p.summary = r.strings("summary");
    p.encrypted_content = r.opt_str("encrypted_content");
    p.status = r.opt_str("status");
    p.content = r.strings("content");
    out = std::move(p);
  } else if (type == "opaque") {
    Opaque p;
    p.wire_type = r.str("wire_type");
    p.wire_metadata = r.doc("wire_metadata");
    out = std::move(p);
  } else if (type == "image") {
    Image p;
    p.mime = r.str("mime");
    // A null or missing data leaves the pointer null, while "" gives a pointer to an empty string,
    // matching what part_to_json writes.
    if (auto data = r.opt_str("data")) p.data = std::make_shared<const std::string>(std::move(*data));
    p.detail = r.enumeration("detail", ImageDetail::Auto);
    out = std::move(p);
  } else if (type == "thought") {
    out = Thought{r.strings("summary"), r.opt_str("signature")};
  } else {
    r.fail("unknown part type \"" + type + "\"");
  }
  r.done();
  return out;
}

Message message_from(const Tree& tree, const std::string& path) {
  Reader r(tree, path);
  Message m;
  m.id = r.str("id");
  m.role = r.enumeration("role", Role::Assistant);
  // Static because array_at may hand back a reference to it.
  static const Tree empty = Tree::array();
  const Tree& parts = array_at(r, "parts", empty);
  // The index goes into the path, so an error in the first part of the third message is reported
  // at "messages[2].parts[0]".
  for (std::size_t i = 0; i < parts.size(); ++i)
    m.parts.push_back(part_from(parts[i], r.sub("parts") + "[" + std::to_string(i) + "]"));
  if (const Tree* n = r.find("native"); n && !n->is_null()) {
    Reader nr(*n, r.sub("native"));
    NativeReplayState state;
    // A native object without a family is read as "chat".
    std::string family = nr.str("family", "chat");
    // Family names come from family_name, so they are matched by trying each family in the list.
    // One missing from that list could be written but not read back.
    bool known = false;
    for (auto f : {NativeContext::Family::Responses, NativeContext::Family::Messages, NativeContext::Family::Gemini,
                   NativeContext::Family::Chat})
      if (NativeContext::family_name(f) == family) state.family = f, known = true;
    if (!known) nr.fail("unknown family \"" + family + "\"");
    state.model = nr.str("model");
    state.complete = nr.boolean("complete");
    state.items = nr.doc("items");
    nr.done();
    // Built in full and checked before it is shared, since the message holds it as const from here
    // on.
    m.native = std::make_shared<const NativeReplayState>(std::move(state));
  }
  m.wire_output = r.doc("wire_output");
  r.done();
  return m;
}

std::vector<Message> messages_from(const Tree& tree, const std::string& path) {
  // An array has no Reader, so the check and the path in the message are made by hand.
  if (!tree.is_array()) throw DecodeError(path + ": expected an array of messages");
  std::vector<Message> out;
  out.reserve(tree.size());
  for (std::size_t i = 0; i < tree.size(); ++i)
    out.push_back(message_from(tree[i], path + "[" + std::to_string(i) + "]"));
  return out;
}

Usage usage_from(const Tree& tree, const std::string& path) {
  Reader r(tree, path);
  Usage u;
  u.input_total = opt_count(r, "input_total");
  u.output_total = opt_count(r, "output_total");
  u.total = opt_count(r, "total");
  u.provider_reported_total = opt_count(r, "provider_reported_total");
  u.input_uncached = opt_count(r, "input_uncached");
  u.cache_read = opt_count(r, "cache_read");
  u.cache_write = opt_count(r, "cache_write");
  u.reasoning = opt_count(r, "reasoning");
  // The keys under extra are free names, so they are walked directly and not checked by a Reader;
  // each value must still be a proper count.
  if (const Tree* extra = r.find("extra")) {
    if (!extra->is_object()) r.fail("member extra must be an object");
    for (auto it = extra->begin(); it != extra->end(); ++it)
      u.extra[it.key()] = count_from(it.value(), r.sub("extra") + "." + it.key());
  }
  // Without a stage the usage reads as Missing, and without a quality as Consistent.
  u.stage = r.enumeration("stage", UsageStage::Missing);
  u.quality = r.enumeration("quality", UsageQuality::Consistent);
  static const Tree empty = Tree::array();
  const Tree& conflicts = array_at(r, "conflicts", empty);
  // Each entry gets a Reader and a done() of its own, since the outer one sees only the name
  // conflicts.
  for (const auto& c : conflicts) {
    Reader cr(c, r.sub("conflicts"));
    u.conflicts.push_back(UsageConflict{cr.str("counter"), cr.str("detail")});
    cr.done();
  }
  r.done();
  return u;
}

// The target types set the ranges: request_body_bytes is signed 64-bit and may be negative, while
// -1 or 4294967296 is refused for attempts and transport_internal_resends.
AttemptEvidence attempt_from(const Tree& tree, const std::string& path) {
  Reader r(tree, path);
  AttemptEvidence a;
  a.request_may_have_left = r.boolean("request_may_have_left");
  a.request_body_bytes = r.integer<std::int64_t>("request_body_bytes");
  a.response_head_seen = r.boolean("response_head_seen");
  a.transport_internal_resends = r.integer<std::uint32_t>("transport_internal_resends");
  a.attempts = r.integer<std::uint32_t>("attempts");
  a.prior_usage_unknown = r.boolean("prior_usage_unknown");
  r.done();
  return a;
}

StopReason stop_from(const Tree& tree, const std::string& path) {
  Reader r(tree, path);
  StopReason s;
  s.kind = r.enumeration("kind", StopKind::Unknown);
  s.raw = r.str("raw");
  s.sequence = r.opt_str("sequence");
  s.details = r.doc("details");
  r.done();
  return s;
}

// Takes the owner's Reader instead of a tree, so that raw_events counts as seen there. A missing
// member gives an empty list.
std::vector<RawWire> raw_events_from(Reader& r) {
  static const Tree empty = Tree::array();
  std::vector<RawWire> out;
  for (const auto& e : array_at(r, "raw_events", empty)) {
    Reader er(e, r.sub("raw_events"));
    RawWire w;
    w.type = er.str("type");
    w.payload = er.doc("payload");
    er.done();
    out.push_back(std::move(w));
  }
  return out;
}

// Shared by the partial and the full completion. A missing member gives no messages, but null is
// refused because messages_from wants an array.
std::vector<Message> messages_member(Reader& r) {
  const Tree* v = r.find("messages");
  return v ? messages_from(*v, r.sub("messages")) : std::vector<Message>{};
}

Usage usage_member(Reader& r) {
  const Tree* v = r.find("usage");
  return v ? usage_from(*v, r.sub("usage")) : Usage{};
}

Error error_from(const Tree& tree, const std::string& path) {
  Reader r(tree, path);
  Error e;
  e.kind = r.enumeration("kind", ErrorKind::RemoteFailure);
  e.safe_message = r.str("safe_message");
  e.retry_class = r.enumeration("retry_class", RetryClass::Unknown);
  e.retry_safety = r.enumeration("retry_safety", RetrySafety::NotSent);
  e.http_status = r.integer<std::int32_t>("http_status");
  e.vendor_code = r.str("vendor_code");
  if (const Tree* v = r.find("retry_after_ms"); v && !v->is_null()) {
    // is_number_integer also holds for unsigned numbers, so those above 9223372036854775807 are
    // turned away before the signed read below could wrap them. Negative values pass.
    if (!v->is_number_integer() || (v->is_number_unsigned() && v->get<std::uint64_t>() > INT64_MAX))
      r.fail("member retry_after_ms must be an integer or null");
    e.retry_after_ms = v->get<std::int64_t>();
  }
  // A missing attempt leaves the default evidence in place; null is refused, since attempt_from
  // expects an object.
  if (const Tree* v = r.find("attempt")) e.attempt = attempt_from(*v, r.sub("attempt"));
  r.done();
  return e;
}

PartialCompletion partial_from(const Tree& tree, const std::string& path) {
  Reader r(tree, path);
  PartialCompletion p;
  p.messages = messages_member(r);
  p.usage = usage_member(r);
  // Both a missing stop and null leave it unset, as partial_to_json writes null for it.
  if (const Tree* v = r.find("stop"); v && !v->is_null()) p.stop = stop_from(*v, r.sub("stop"));
  p.wire_envelope = r.doc("wire_envelope");
  p.raw_events = raw_events_from(r);
  r.done();
  return p;
}

Completion completion_from(const Tree& tree, const std::string& path) {
  Reader r(tree, path);
  Completion c;
  c.messages = messages_member(r);
  // Stop is not optional in a completion: null goes on to stop_from and is refused there, while a
  // missing member keeps the default.
  if (const Tree* v = r.find("stop")) c.stop = stop_from(*v, r.sub("stop"));
  c.usage = usage_member(r);
  c.wire_envelope = r.doc("wire_envelope");
  if (const Tree* v = r.find("attempt")) c.attempt = attempt_from(*v, r.sub("attempt"));
  c.raw_events = raw_events_from(r);
  r.done();
  return c;
}

Failure failure_from(const Tree& tree, const std::string& path) {
  Reader r(tree, path);
  Failure f;
  // Either member may be missing and then keeps its default value, so an empty object reads as a
  // default Failure.
  if (const Tree* v = r.find("error")) f.error = error_from(*v, r.sub("error"));
  if (const Tree* v = r.find("partial")) f.partial = partial_from(*v, r.sub("partial"));
  r.done();
  return f;
}

}  // namespace

Tree message_to_json(const Message& m) {
  Tree out = Tree::object();
  out["id"] = m.id;
  out["role"] = name_of(m.role);
  Tree parts = Tree::array();
  for (const auto& p : m.parts) parts.push_back(part_to_json(p));
  out["parts"] = std::move(parts);
  // Written only when there is native state; message_from accepts a missing member or null. The
  // items go through put_doc and may be absent even then.
  if (m.native) {
    Tree native{{"family", std::string(NativeContext::family_name(m.native->family))},
                {"model", m.native->model},
                {"complete", m.native->complete}};
    put_doc(native, "items", m.native->items);
    out["native"] = std::move(native);
  }
  put_doc(out, "wire_output", m.wire_output);
  return out;
}

// The word passed on starts the path in error messages; the other public readers do the same with
// their own names.
Message message_from_json(const Tree& tree) { return message_from(tree, "message"); }

Tree messages_to_json(const std::vector<Message>& messages) {
  Tree out = Tree::array();
  for (const auto& m : messages) out.push_back(message_to_json(m));
  return out;
}

std::vector<Message> messages_from_json(const Tree& tree) { return messages_from(tree, "messages"); }

Tree usage_to_json(const Usage& u) {
  Tree out = Tree::object();
  // An unknown count is written as null and not left out, so it stays apart from a reported 0 and
  // the member list is the same for each usage.
  auto put = [&](const char* key, const std::optional<Count>& c) { out[key] = c ? count_to_json(*c) : Tree(nullptr); };
  put("input_total", u.input_total);
  put("output_total", u.output_total);
  put("total", u.total);
  put("provider_reported_total", u.provider_reported_total);
  put("input_uncached", u.input_uncached);
  put("cache_read", u.cache_read);
  put("cache_write", u.cache_write);
  put("reasoning", u.reasoning);
  Tree extra = Tree::object();
  // The keys go out as they are and are read back by the loop over extra in usage_from.
  for (const auto& [key, count] : u.extra) extra[key] = count_to_json(count);
  out["extra"] = std::move(extra);
  out["stage"] = name_of(u.stage);
  out["quality"] = name_of(u.quality);
  Tree conflicts = Tree::array();
  for (const auto& c : u.conflicts) conflicts.push_back(Tree{{"counter", c.counter}, {"detail", c.detail}});
  out["conflicts"] = std::move(conflicts);
  return out;
}

Usage usage_from_json(const Tree& tree) { return usage_from(tree, "usage"); }

Tree attempt_to_json(const AttemptEvidence& a) {
  return Tree{{"request_may_have_left", a.request_may_have_left},
              {"request_body_bytes", a.request_body_bytes},
              {"response_head_seen", a.response_head_seen},
              {"transport_internal_resends", a.transport_internal_resends},
              {"attempts", a.attempts},
              {"prior_usage_unknown", a.prior_usage_unknown}};
}

AttemptEvidence attempt_from_json(const Tree& tree) { return attempt_from(tree, "attempt"); }

Tree error_to_json(const Error& e) {
  Tree out = Tree::object();
  out["kind"] = name_of(e.kind);
  out["safe_message"] = e.safe_message;
  out["retry_class"] = name_of(e.retry_class);
  out["retry_safety"] = name_of(e.retry_safety);
  out["http_status"] = e.http_status;
  out["vendor_code"] = e.vendor_code;
  // Null means that no waiting time is known, which is not the same as 0.
  out["retry_after_ms"] = e.retry_after_ms ? Tree(*e.retry_after_ms) : Tree(nullptr);
  out["attempt"] = attempt_to_json(e.attempt);
  return out;
}

Error error_from_json(const Tree& tree) { return error_from(tree, "error"); }

Tree completion_to_json(const Completion& c) {
  Tree out = Tree::object();
  out["messages"] = messages_to_json(c.messages);
  out["stop"] = stop_to_json(c.stop);
  out["usage"] = usage_to_json(c.usage);
  put_doc(out, "wire_envelope", c.wire_envelope);
  out["attempt"] = attempt_to_json(c.attempt);
  out["raw_events"] = raw_events_to_json(c.raw_events);
  return out;
}

Completion completion_from_json(const Tree& tree) { return completion_from(tree, "completion"); }

Tree failure_to_json(const Failure& f) {
  return Tree{{"error", error_to_json(f.error)}, {"partial", partial_to_json(f.partial)}};
}

Failure failure_from_json(const Tree& tree) { return failure_from(tree, "failure"); }

// Writes the format number and exactly one of completion and failure, which is the rule
// outcome_from_json enforces.
Tree outcome_to_json(const Outcome& o) {
  Tree out = Tree::object();
  out["format"] = kFormatVersion;
  if (const auto* c = std::get_if<Completion>(&o))
    out["completion"] = completion_to_json(*c);
  else
    out["failure"] = failure_to_json(std::get<Failure>(o));
  return out;
}

Outcome outcome_from_json(const Tree& tree) {
  Reader r(tree, "outcome");
  // A missing format is accepted. When present it must be the integer 1: 2, "1" and 1.0 are all
  // refused.
  if (const Tree* v = r.find("format"); v && !(v->is_number_integer() && *v == kFormatVersion))
    r.fail("unsupported format");
  const Tree* c = r.find("completion");
  const Tree* f = r.find("failure");
  // Comes before the choice below, so a misspelt "completion" is reported as an unknown member and
  // not as a missing one.
  r.done();
  // Refuses both at once as well as neither; after this, a null c means that f is set.
  if ((c != nullptr) == (f != nullptr)) r.fail("exactly one of completion and failure is required");
  if (c) return completion_from(*c, "outcome.completion");
  return failure_from(*f, "outcome.failure");
}

std::string to_text(const Tree& tree) {
  try {
    // Compact output on one line, with characters outside ASCII kept as they are. The strict
    // handler throws on bytes that are not UTF-8, and the library's exception is turned into
    // EncodeError.
    return tree.dump(-1, ' ', false, Tree::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    throw EncodeError("value holds a string that is not valid UTF-8");
  }
}

Tree from_text(std::string_view text) {
  // Text that breaks kJsonLimits or the JSON syntax gives a ParseError, which becomes a
  // DecodeError without a path.
  auto parsed = json::parse(text, kJsonLimits);
  if (auto* err = std::get_if<json::ParseError>(&parsed)) throw DecodeError(err->message);
  // Returned by value, so the result does not depend on the local document, which ends with this
  // call.
  return std::get<json::Document>(parsed).root().tree();
}

}  // namespace ovra::codecs
