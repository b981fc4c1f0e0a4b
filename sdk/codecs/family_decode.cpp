// Response decoding of the five families, collected and streamed.
#include <string>
#include <unordered_map>

#include "sdk/codecs/family_codec.h"
#include "sdk/core/text.h"
#include "sdk/json/reader.h"

namespace ovra::codecs {
namespace {

using Tree = json::Tree;

const Tree* get(const Tree& t, const char* key) {
  if (!t.is_object()) return nullptr;
  auto it = t.find(key);
  return it == t.end() || it->is_null() ? nullptr : &*it;
}

std::string str(const Tree& t, const char* key) {
  const Tree* v = get(t, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::string_view sv(const Tree& t, const char* key) {
  const Tree* v = get(t, key);
  return v && v->is_string() ? std::string_view(v->get_ref<const std::string&>()) : std::string_view();
}

std::optional<Count> count(const Tree& t, const char* key) {
  const Tree* v = get(t, key);
  if (!v || !v->is_number_integer() || (v->is_number_integer() && v->get<std::int64_t>() < 0)) return std::nullopt;
  return Count{v->get<std::uint64_t>(), Evidence::Reported};
}

std::optional<Count> nested(const Tree& t, const char* outer, const char* key) {
  const Tree* o = get(t, outer);
  return o ? count(*o, key) : std::nullopt;
}

// Fills the derived total and the stage.
Usage finish_usage(Usage u, bool final) {
  if (!u.total && u.input_total && u.output_total)
    u.total = Count{u.input_total->value + u.output_total->value, Evidence::Derived};
  if (u.input_total && u.cache_read && u.cache_read->value <= u.input_total->value)
    u.input_uncached = Count{u.input_total->value - u.cache_read->value, Evidence::Derived};
  if (u.total && u.input_total && u.output_total && u.total->evidence == Evidence::Reported &&
      u.total->value < u.input_total->value + u.output_total->value) {
    u.quality = UsageQuality::Inconsistent;
    u.conflicts.push_back({"total", "reported total is below input plus output"});
  }
  u.stage = final ? UsageStage::Final : UsageStage::Partial;
  return u;
}

class Decoder : public WireDecoder {
 public:
  Decoder(CompletionBuilder& b, const std::map<std::string, StopKind>& stops, std::uint64_t max_bytes,
          std::uint64_t max_depth)
      : b_(b), stops_(stops), limits_{max_bytes, max_depth}, reader_(limits_), scanner_(limits_) {}

  bool finished() const override { return finished_; }
  const std::optional<Error>& vendor_error() const override { return error_; }

 protected:
  json::DocumentPtr parse(std::string_view data) {
    auto parsed = json::parse(data, limits_);
    if (auto* e = std::get_if<json::ParseError>(&parsed)) throw malformed_json(*e);
    return json::share(std::move(std::get<json::Document>(parsed)));
  }

  StopReason stop_of(const std::string& raw) const {
    StopReason s;
    s.raw = raw;
    auto it = stops_.find(raw);
    s.kind = it != stops_.end() ? it->second : StopKind::Unknown;
    if (s.kind == StopKind::EndTurn && b_.has_tool_call()) s.kind = StopKind::ToolUse;
    if ((s.kind == StopKind::Unknown || s.kind == StopKind::EndTurn) && b_.has_refusal()) s.kind = StopKind::Refusal;
    return s;
  }

  void vendor_failure(std::string message, std::string code, ErrorKind kind = ErrorKind::RemoteFailure) {
    Error e;
    e.kind = kind;
    e.safe_message = to_valid_utf8(message, 512);
    e.vendor_code = std::move(code);
    e.retry_class =
        kind == ErrorKind::Overloaded || kind == ErrorKind::RateLimited ? RetryClass::Transient : RetryClass::Never;
    e.retry_safety = b_.output_observed() ? RetrySafety::OutputObserved : RetrySafety::PossiblyAccepted;
    error_ = std::move(e);
  }

  // Ends a successful answer: seal, usage, stop, envelope.
  void close(std::optional<Usage> usage, const std::string& raw_stop, json::DocumentPtr envelope) {
    b_.message_seal();
    if (usage) b_.usage(finish_usage(std::move(*usage), true));
    b_.stop(stop_of(raw_stop));
    if (envelope) b_.envelope(std::move(envelope));
    finished_ = true;
  }

  void tool_part(const std::string& id, const std::string& name, const std::string& arguments,
                 const std::string& wire_type) {
    PartHeader h;
    h.wire_id = id;
    h.name = name;
    h.wire_type = wire_type;
    auto part = b_.part_begin(PartKind::ToolCall, std::move(h));
    if (!arguments.empty()) b_.delta(part, arguments);
    b_.seal(part);
  }

  void text_part(PartKind kind, const std::string& text, const std::string& wire_type) {
    PartHeader h;
    h.wire_type = wire_type;
    auto part = b_.part_begin(kind, std::move(h));
    if (!text.empty()) b_.delta(part, text);
    b_.seal(part);
  }

  // The answer's own items, for replaying it verbatim to this family.
  void native(NativeContext::Family family, const Tree& owner, const char* items_key) {
    const Tree* items = get(owner, items_key);
    if (!items || !items->is_array()) return;
    b_.native_replay(family, str(owner, "model"), json::share(json::Document::copy_of(json::Value(*items))));
  }

  CompletionBuilder& b_;
  const std::map<std::string, StopKind>& stops_;
  json::Limits limits_;
  json::Reader reader_;    // reads small stream events in place
  json::Scanner scanner_;  // reads large ones without copying their strings
  bool finished_ = false;
  std::optional<Error> error_;
};

// Vendor error kinds named in error events.
ErrorKind kind_of_code(const std::string& code) {
  if (code.find("overloaded") != std::string::npos || code == "UNAVAILABLE") return ErrorKind::Overloaded;
  if (code.find("rate_limit") != std::string::npos || code == "RESOURCE_EXHAUSTED") return ErrorKind::RateLimited;
  if (code.find("invalid_request") != std::string::npos || code == "INVALID_ARGUMENT") return ErrorKind::InvalidRequest;
  return ErrorKind::RemoteFailure;
}

// --- openai.chat --------------------------------------------------------------
class ChatDecoder : public Decoder {
 public:
  using Decoder::Decoder;

  void collect(const json::DocumentPtr& doc) override {
    const Tree& t = doc->root().tree();
    b_.begin(str(t, "id"));
    b_.message_begin(Role::Assistant, str(t, "id"));
    const Tree* choices = get(t, "choices");
    std::string finish;
    if (choices && choices->is_array() && !choices->empty()) {
      const Tree& choice = (*choices)[0];
      finish = str(choice, "finish_reason");
      if (const Tree* m = get(choice, "message")) {
        if (const Tree* c = get(*m, "content"); c && c->is_string())
          text_part(PartKind::Text, c->get<std::string>(), "text");
        if (const Tree* r = get(*m, "refusal"); r && r->is_string())
          text_part(PartKind::Refusal, r->get<std::string>(), "refusal");
        if (const Tree* calls = get(*m, "tool_calls"); calls && calls->is_array())
          for (const auto& call : *calls) {
            const Tree* f = get(call, "function");
            tool_part(str(call, "id"), f ? str(*f, "name") : "", f ? str(*f, "arguments") : "", "function");
          }
      }
    }
    close(usage_of(t), finish, doc);
  }

  void event(std::string_view, std::string_view data, EventHints hints) override {
    if (data == "[DONE]") {
      b_.seal_open_parts();
      close(usage_, finish_, nullptr);
      return;
    }
    // Most events carry one text delta and are read in place. A small one is
    // read by the reader, whose tree of it also serves the other events; a
    // large one is scanned, so that its text reaches the builder straight
    // from the event's bytes instead of being copied out by the parser
    // first. The others, and texts either refuses (parse() then says why),
    // take the tree.
    if (data.size() <= kScannedBytes) {
      if (auto view = reader_.read(data, hints.padding)) {
        found_in(*view);
        if (plain_delta()) return;
        json::Document doc = json::Reader::document(*view);
        event_tree(doc.root().tree());
        return;
      }
    } else if (scanner_.scan(data, hints.padding, kPlainPaths, found_, hints.backslash_free) && plain_delta()) {
      return;
    }
    event_tree(parse(data)->root().tree());
  }

 private:
  // What a plain delta event is read for, in the order of found_.
  enum PlainPath : std::size_t { kError, kUsage, kId, kChoice, kFinish, kDelta, kToolCalls, kContent, kRefusal, kCount };
  static constexpr json::Scanner::Step kChoices = json::Scanner::member("choices");
  static constexpr json::Scanner::Step kFirst = json::Scanner::item(0);
  static constexpr json::Scanner::Step kDeltaStep = json::Scanner::member("delta");
  static constexpr json::Scanner::Path kPlainPaths[kCount] = {
      {{json::Scanner::member("error")}, 1},
      {{json::Scanner::member("usage")}, 1},
      {{json::Scanner::member("id")}, 1},
      {{kChoices, kFirst}, 2},
      {{kChoices, kFirst, json::Scanner::member("finish_reason")}, 3},
      {{kChoices, kFirst, kDeltaStep}, 3},
      {{kChoices, kFirst, kDeltaStep, json::Scanner::member("tool_calls")}, 4},
      {{kChoices, kFirst, kDeltaStep, json::Scanner::member("content")}, 4},
      {{kChoices, kFirst, kDeltaStep, json::Scanner::member("refusal")}, 4},
  };

  static constexpr std::size_t kScannedBytes = 16384;

  // What the reader found at the same paths the scanner looks at.
  void found_in(json::View t) {
    auto found = [](json::View v) {
      using Kind = json::Scanner::Found::Kind;
      if (!v) return json::Scanner::Found{};
      if (v.is_null()) return json::Scanner::Found{Kind::Null, {}};
      if (v.is_string()) return json::Scanner::Found{Kind::String, v.string()};
      return json::Scanner::Found{Kind::Other, {}};
    };
    json::View choice = t.member("choices").item(0);
    json::View delta = choice.member("delta");
    found_[kError] = found(t.member("error"));
    found_[kUsage] = found(t.member("usage"));
    found_[kId] = began_ ? json::Scanner::Found{} : found(t.member("id"));  // read once, by the first event
    found_[kChoice] = found(choice);
    found_[kFinish] = found(choice.member("finish_reason"));
    found_[kDelta] = found(delta);
    found_[kToolCalls] = found(delta.member("tool_calls"));
    found_[kContent] = found(delta.member("content"));
    found_[kRefusal] = found(delta.member("refusal"));
  }

  std::string_view found_string(PlainPath p) const {
    return found_[p].kind == json::Scanner::Found::Kind::String ? found_[p].text : std::string_view();
  }

  // The tree path below, for an event with no error, usage or tool call;
  // false (and nothing done) for any other. A member that is null counts as
  // absent; the first choice counts whatever it holds.
  bool plain_delta() {
    if (found_[kError] || found_[kUsage] || found_[kToolCalls]) return false;
    if (!began_) {
      began_ = true;
      std::string id(found_string(kId));
      b_.begin(id);
      b_.message_begin(Role::Assistant, id);
    }
    if (found_[kChoice].kind == json::Scanner::Found::Kind::Absent) return true;
    if (auto f = found_string(kFinish); !f.empty()) finish_ = f;
    if (!found_[kDelta]) return true;
    if (auto c = found_string(kContent); !c.empty()) append(PartKind::Text, c);
    if (auto r = found_string(kRefusal); !r.empty()) append(PartKind::Refusal, r);
    return true;
  }

  void event_tree(const Tree& t) {
    if (const Tree* err = get(t, "error")) {
      vendor_failure(str(*err, "message"), str(*err, "code"), kind_of_code(str(*err, "code")));
      return;
    }
    if (!began_) {
      began_ = true;
      b_.begin(str(t, "id"));
      b_.message_begin(Role::Assistant, str(t, "id"));
    }
    if (get(t, "usage")) usage_ = usage_of(t);
    const Tree* choices = get(t, "choices");
    if (!choices || !choices->is_array() || choices->empty()) return;
    const Tree& choice = (*choices)[0];
    if (auto f = str(choice, "finish_reason"); !f.empty()) finish_ = f;
    const Tree* delta = get(choice, "delta");
    if (!delta) return;
    if (const Tree* c = get(*delta, "content"); c && c->is_string() && !c->get_ref<const std::string&>().empty())
      append(PartKind::Text, c->get_ref<const std::string&>());
    if (const Tree* r = get(*delta, "refusal"); r && r->is_string() && !r->get_ref<const std::string&>().empty())
      append(PartKind::Refusal, r->get_ref<const std::string&>());
    if (const Tree* calls = get(*delta, "tool_calls"); calls && calls->is_array()) {
      for (const auto& call : *calls) {
        std::int64_t index =
            call.contains("index") && call["index"].is_number_integer() ? call["index"].get<std::int64_t>() : 0;
        const Tree* f = get(call, "function");
        if (get(call, "id")) {
          if (current_) b_.seal(*current_);
          PartHeader h;
          h.wire_id = str(call, "id");
          h.name = f ? str(*f, "name") : "";
          h.wire_type = "function";
          current_ = b_.part_begin(PartKind::ToolCall, std::move(h));
          current_kind_ = PartKind::ToolCall;
          tools_[index] = *current_;
        }
        auto it = tools_.find(index);
        if (it == tools_.end()) throw WireError(ErrorKind::ProtocolCorrupt, "tool call delta before its start");
        if (f) {
          if (const Tree* a = get(*f, "arguments"); a && a->is_string() && !a->get_ref<const std::string&>().empty())
            b_.delta(it->second, a->get_ref<const std::string&>());
        }
      }
    }
  }

  void append(PartKind kind, std::string_view text) {
    if (!current_ || current_kind_ != kind || !b_.has_open_part(*current_)) {
      if (current_) b_.seal(*current_);
      PartHeader h;
      h.wire_type = kind == PartKind::Text ? "text" : "refusal";
      current_ = b_.part_begin(kind, std::move(h));
      current_kind_ = kind;
    }
    b_.delta(*current_, text);
  }

  static std::optional<Usage> usage_of(const Tree& t) {
    const Tree* u = get(t, "usage");
    if (!u) return std::nullopt;
    Usage out;
    out.input_total = count(*u, "prompt_tokens");
    out.output_total = count(*u, "completion_tokens");
    out.total = count(*u, "total_tokens");
    out.provider_reported_total = out.total;
    out.cache_read = nested(*u, "prompt_tokens_details", "cached_tokens");
    out.reasoning = nested(*u, "completion_tokens_details", "reasoning_tokens");
    return out;
  }

  bool began_ = false;
  std::optional<std::uint32_t> current_;
  PartKind current_kind_ = PartKind::Text;
  std::unordered_map<std::int64_t, std::uint32_t> tools_;
  std::string finish_;
  std::optional<Usage> usage_;
  json::Scanner::Found found_[kCount];
};

// --- anthropic.messages -------------------------------------------------------
class AnthropicDecoder : public Decoder {
 public:
  using Decoder::Decoder;

  void collect(const json::DocumentPtr& doc) override {
    const Tree& t = doc->root().tree();
    b_.begin(str(t, "id"));
    b_.message_begin(Role::Assistant, str(t, "id"));
    if (const Tree* content = get(t, "content"); content && content->is_array()) {
      for (const auto& block : *content) {
        std::string type = str(block, "type");
        if (type == "text")
          text_part(PartKind::Text, str(block, "text"), type);
        else if (type == "tool_use")
          tool_part(str(block, "id"), str(block, "name"), get(block, "input") ? block["input"].dump() : "", type);
        else if (type == "thinking")
          thinking(block);
        else if (type == "redacted_thinking")
          text_part(PartKind::RedactedThinking, str(block, "data"), type);
        else
          opaque(block, type);
      }
    }
    native(NativeContext::Family::Messages, t, "content");
    close(usage_of(t, std::nullopt), str(t, "stop_reason"), doc);
  }

  void event(std::string_view type, std::string_view data, EventHints) override {
    auto doc = parse(data);
    const Tree& t = doc->root().tree();
    std::string kind = str(t, "type");
    if (kind == "message_start") {
      const Tree* m = get(t, "message");
      std::string id = m ? str(*m, "id") : "";
      b_.begin(id);
      b_.message_begin(Role::Assistant, id);
      if (m) {
        model_ = str(*m, "model");
        usage_ = usage_of(*m, std::nullopt);
        envelope_ = json::share(json::Document::copy_of(json::Value(*m)));
      }
    } else if (kind == "content_block_start") {
      const Tree* block = get(t, "content_block");
      std::int64_t index = get(t, "index") ? t["index"].get<std::int64_t>() : 0;
      std::string btype = block ? str(*block, "type") : "";
      PartHeader h;
      h.wire_type = btype;
      PartKind pk = PartKind::Text;
      if (btype == "tool_use" || btype == "server_tool_use") {
        pk = PartKind::ToolCall;
        h.wire_id = str(*block, "id");
        h.name = str(*block, "name");
        if (btype == "server_tool_use") h.tool_kind = ToolCallKind::ServerExecuted;
      } else if (btype == "thinking") {
        pk = PartKind::Thinking;
      } else if (btype == "redacted_thinking") {
        pk = PartKind::RedactedThinking;
      } else if (btype != "text") {
        pk = PartKind::Opaque;
        h.wire_metadata = json::share(json::Document::copy_of(json::Value(*block)));
      }
      if (block) native_blocks_[index] = *block;
      blocks_[index] = b_.part_begin(pk, std::move(h));
      if (pk == PartKind::RedactedThinking && block) b_.delta(blocks_[index], str(*block, "data"));
    } else if (kind == "content_block_delta") {
      std::int64_t index = get(t, "index") ? t["index"].get<std::int64_t>() : 0;
      auto it = blocks_.find(index);
      if (it == blocks_.end()) throw WireError(ErrorKind::ProtocolCorrupt, "delta for an unknown content block");
      const Tree* d = get(t, "delta");
      if (!d) return;
      std::string dtype = str(*d, "type");
      keep_native(index, dtype, *d);
      if (dtype == "text_delta")
        b_.delta(it->second, sv(*d, "text"));
      else if (dtype == "input_json_delta")
        b_.delta(it->second, str(*d, "partial_json"));
      else if (dtype == "thinking_delta")
        b_.delta(it->second, str(*d, "thinking"));
      else if (dtype == "signature_delta")
        b_.delta(it->second, str(*d, "signature"), DeltaChannel::Signature);
    } else if (kind == "content_block_stop") {
      std::int64_t index = get(t, "index") ? t["index"].get<std::int64_t>() : 0;
      auto it = blocks_.find(index);
      if (it != blocks_.end()) b_.seal(it->second);
      if (auto p = partial_json_.find(index); p != partial_json_.end()) {
        Tree input = Tree::parse(p->second, nullptr, false);
        if (!input.is_discarded()) native_blocks_[index]["input"] = std::move(input);
      }
    } else if (kind == "message_delta") {
      if (const Tree* d = get(t, "delta")) stop_ = str(*d, "stop_reason");
      if (get(t, "usage")) usage_ = usage_of(t, usage_);
      if (usage_) b_.usage(finish_usage(*usage_, false));
    } else if (kind == "message_stop") {
      Tree owner = {{"model", model_}, {"content", Tree::array()}};
      for (auto& [index, block] : native_blocks_) owner["content"].push_back(block);
      native(NativeContext::Family::Messages, owner, "content");
      close(usage_, stop_, envelope_);
    } else if (kind == "error") {
      const Tree* e = get(t, "error");
      std::string code = e ? str(*e, "type") : "";
      vendor_failure(e ? str(*e, "message") : "provider error", code, kind_of_code(code));
    } else if (kind != "ping") {
      b_.raw(std::string(type), doc);
    }
  }

 private:
  void thinking(const Tree& block) {
    PartHeader h;
    h.wire_type = "thinking";
    auto part = b_.part_begin(PartKind::Thinking, std::move(h));
    if (auto text = str(block, "thinking"); !text.empty()) b_.delta(part, text);
    if (auto sig = str(block, "signature"); !sig.empty()) b_.delta(part, sig, DeltaChannel::Signature);
    b_.seal(part);
  }

  void opaque(const Tree& block, const std::string& type) {
    PartHeader h;
    h.wire_type = type;
    h.wire_metadata = json::share(json::Document::copy_of(json::Value(block)));
    auto part = b_.part_begin(PartKind::Opaque, std::move(h));
    b_.seal(part);
  }

  static std::optional<Usage> usage_of(const Tree& t, std::optional<Usage> base) {
    const Tree* u = get(t, "usage");
    if (!u) return base;
    Usage out = base.value_or(Usage{});
    if (auto v = count(*u, "input_tokens")) out.input_total = v;
    if (auto v = count(*u, "output_tokens")) out.output_total = v;
    if (auto v = count(*u, "cache_read_input_tokens")) out.cache_read = v;
    if (auto v = count(*u, "cache_creation_input_tokens")) out.cache_write = v;
    out.total.reset();
    return out;
  }

  // The streamed blocks put together again, as the collected answer has them.
  void keep_native(std::int64_t index, const std::string& dtype, const Tree& d) {
    auto it = native_blocks_.find(index);
    if (it == native_blocks_.end()) return;
    auto append = [&](const char* field, const char* from) {
      std::string text = (*it).second.contains(field) && (*it).second[field].is_string()
                             ? (*it).second[field].get<std::string>()
                             : std::string();
      (*it).second[field] = text + str(d, from);
    };
    if (dtype == "text_delta")
      append("text", "text");
    else if (dtype == "thinking_delta")
      append("thinking", "thinking");
    else if (dtype == "signature_delta")
      append("signature", "signature");
    else if (dtype == "input_json_delta")
      partial_json_[index] += str(d, "partial_json");
  }

  std::unordered_map<std::int64_t, std::uint32_t> blocks_;
  std::map<std::int64_t, Tree> native_blocks_;
  std::unordered_map<std::int64_t, std::string> partial_json_;
  std::string model_;
  std::optional<Usage> usage_;
  std::string stop_;
  json::DocumentPtr envelope_;
};

// --- openai.responses ---------------------------------------------------------
class ResponsesDecoder : public Decoder {
 public:
  using Decoder::Decoder;

  void collect(const json::DocumentPtr& doc) override {
    const Tree& t = doc->root().tree();
    b_.begin(str(t, "id"));
    b_.message_begin(Role::Assistant, str(t, "id"));
    if (const Tree* output = get(t, "output"); output && output->is_array()) {
      for (const auto& item : *output) {
        std::string type = str(item, "type");
        if (type == "message") {
          if (const Tree* content = get(item, "content"); content && content->is_array())
            for (const auto& c : *content) {
              std::string ctype = str(c, "type");
              if (ctype == "output_text")
                text_part(PartKind::Text, str(c, "text"), ctype);
              else if (ctype == "refusal")
                text_part(PartKind::Refusal, str(c, "refusal"), ctype);
            }
        } else if (type == "function_call") {
          tool_part(str(item, "call_id"), str(item, "name"), str(item, "arguments"), type);
        } else if (type == "reasoning") {
          reasoning_part(item);
        }
      }
    }
    finish(t, doc);
  }

  void event(std::string_view type, std::string_view data, EventHints) override {
    auto doc = parse(data);
    const Tree& t = doc->root().tree();
    std::string kind = str(t, "type");
    if (kind == "response.created") {
      const Tree* r = get(t, "response");
      std::string id = r ? str(*r, "id") : "";
      b_.begin(id);
      b_.message_begin(Role::Assistant, id);
    } else if (kind == "response.output_item.added") {
      const Tree* item = get(t, "item");
      if (item && str(*item, "type") == "function_call") {
        PartHeader h;
        h.wire_id = str(*item, "call_id");
        h.name = str(*item, "name");
        h.wire_type = "function_call";
        items_[str(*item, "id")] = b_.part_begin(PartKind::ToolCall, std::move(h));
      }
    } else if (kind == "response.content_part.added") {
      const Tree* part = get(t, "part");
      std::string ptype = part ? str(*part, "type") : "";
      PartHeader h;
      h.wire_type = ptype;
      items_[key(t)] = b_.part_begin(ptype == "refusal" ? PartKind::Refusal : PartKind::Text, std::move(h));
    } else if (kind == "response.output_text.delta" || kind == "response.refusal.delta") {
      b_.delta(find(key(t)), sv(t, "delta"));
    } else if (kind == "response.function_call_arguments.delta") {
      b_.delta(find(str(t, "item_id")), str(t, "delta"));
    } else if (kind == "response.content_part.done") {
      b_.seal(find(key(t)));
    } else if (kind == "response.output_item.done") {
      const Tree* item = get(t, "item");
      if (item && str(*item, "type") == "function_call") b_.seal(find(str(*item, "id")));
      if (item && str(*item, "type") == "reasoning") reasoning_part(*item);
    } else if (kind == "response.completed" || kind == "response.incomplete") {
      const Tree* r = get(t, "response");
      if (!r) throw WireError(ErrorKind::ProtocolCorrupt, "completion event without its response");
      finish(*r, json::share(json::Document::copy_of(json::Value(*r))));
    } else if (kind == "response.failed") {
      const Tree* r = get(t, "response");
      const Tree* e = r ? get(*r, "error") : nullptr;
      vendor_failure(e ? str(*e, "message") : "response failed", e ? str(*e, "code") : "");
    } else if (kind == "error") {
      vendor_failure(str(t, "message"), str(t, "code"), kind_of_code(str(t, "code")));
    } else if (kind.rfind("response.", 0) != 0 || kind.find(".done") == std::string::npos) {
      if (kind != "response.in_progress" && kind.find(".delta") == std::string::npos &&
          kind.find(".added") == std::string::npos)
        b_.raw(std::string(type), doc);
    }
  }

 private:
  static std::string key(const Tree& t) {
    return str(t, "item_id") + "#" + (get(t, "content_index") ? t["content_index"].dump() : std::string("0"));
  }

  std::uint32_t find(const std::string& k) const {
    auto it = items_.find(k);
    if (it == items_.end()) throw WireError(ErrorKind::ProtocolCorrupt, "event for an unknown output item");
    return it->second;
  }

  // A reasoning item arrives whole (its encrypted content included) and goes
  // back whole on the next turn.
  void reasoning_part(const Tree& item) {
    PartHeader h;
    h.wire_id = str(item, "id");
    h.wire_type = "reasoning";
    h.wire_metadata = json::share(json::Document::copy_of(json::Value(item)));
    b_.seal(b_.part_begin(PartKind::Reasoning, std::move(h)));
  }

  void finish(const Tree& r, json::DocumentPtr envelope) {
    native(NativeContext::Family::Responses, r, "output");
    std::string status = str(r, "status");
    std::string raw = status;
    if (status == "incomplete") {
      const Tree* d = get(r, "incomplete_details");
      raw = d ? str(*d, "reason") : status;
    }
    std::optional<Usage> usage;
    if (const Tree* u = get(r, "usage")) {
      Usage out;
      out.input_total = count(*u, "input_tokens");
      out.output_total = count(*u, "output_tokens");
      out.total = count(*u, "total_tokens");
      out.provider_reported_total = out.total;
      out.cache_read = nested(*u, "input_tokens_details", "cached_tokens");
      out.reasoning = nested(*u, "output_tokens_details", "reasoning_tokens");
      usage = out;
    }
    close(usage, raw, std::move(envelope));
  }

  std::unordered_map<std::string, std::uint32_t> items_;
};

// --- google.generate ------------------------------------------------------------
class GenerateDecoder : public Decoder {
 public:
  using Decoder::Decoder;

  void collect(const json::DocumentPtr& doc) override {
    chunk(doc->root().tree());
    if (!finished_) {
      b_.seal_open_parts();
      close(usage_, finish_, nullptr);
    }
  }

  void event(std::string_view, std::string_view data, EventHints) override {
    auto doc = parse(data);
    chunk(doc->root().tree());
  }

 private:
  void chunk(const Tree& t) {
    if (const Tree* e = get(t, "error")) {
      vendor_failure(str(*e, "message"), str(*e, "status"), kind_of_code(str(*e, "status")));
      return;
    }
    std::string id = str(t, "responseId");
    b_.begin(id);
    b_.message_begin(Role::Assistant, id);
    if (const Tree* u = get(t, "usageMetadata")) {
      Usage out;
      out.input_total = count(*u, "promptTokenCount");
      out.output_total = count(*u, "candidatesTokenCount");
      out.total = count(*u, "totalTokenCount");
      out.provider_reported_total = out.total;
      out.cache_read = count(*u, "cachedContentTokenCount");
      out.reasoning = count(*u, "thoughtsTokenCount");
      if (out.reasoning && out.output_total) out.output_total->value += out.reasoning->value;
      usage_ = out;
    }
    const Tree* candidates = get(t, "candidates");
    if (!candidates || !candidates->is_array() || candidates->empty()) return;
    const Tree& c = (*candidates)[0];
    if (auto version = str(t, "modelVersion"); !version.empty()) model_ = version;
    if (const Tree* content = get(c, "content")) {
      if (const Tree* parts = get(*content, "parts"); parts && parts->is_array()) {
        for (const auto& p : *parts) {
          native_parts_.push_back(p);  // thought signatures go back with their parts
          if (const Tree* call = get(p, "functionCall")) {
            if (text_) b_.seal(*text_), text_.reset();
            tool_part(str(*call, "id"), str(*call, "name"), get(*call, "args") ? (*call)["args"].dump() : "{}",
                      "functionCall");
          } else if (const Tree* text = get(p, "text"); text && text->is_string()) {
            bool thought = get(p, "thought") && p["thought"].is_boolean() && p["thought"].get<bool>();
            if (thought) {
              PartHeader h;
              h.wire_type = "thought";
              auto part = b_.part_begin(PartKind::Thought, std::move(h));
              if (!text->get_ref<const std::string&>().empty()) b_.delta(part, text->get_ref<const std::string&>());
              if (auto sig = str(p, "thoughtSignature"); !sig.empty()) b_.delta(part, sig, DeltaChannel::Signature);
              b_.seal(part);
              continue;
            }
            if (!text_) {
              PartHeader h;
              h.wire_type = "text";
              text_ = b_.part_begin(PartKind::Text, std::move(h));
            }
            if (!text->get_ref<const std::string&>().empty()) b_.delta(*text_, text->get_ref<const std::string&>());
          }
        }
      }
    }
    if (auto f = str(c, "finishReason"); !f.empty()) {
      finish_ = f;
      b_.seal_open_parts();
      Tree owner = {{"model", model_}, {"parts", native_parts_}};
      native(NativeContext::Family::Gemini, owner, "parts");
      close(usage_, finish_, nullptr);
    }
  }

  Tree native_parts_ = Tree::array();
  std::string model_;
  std::optional<std::uint32_t> text_;
  std::optional<Usage> usage_;
  std::string finish_;
};

// --- google.interactions ------------------------------------------------------
class InteractionsDecoder : public Decoder {
 public:
  using Decoder::Decoder;

  void collect(const json::DocumentPtr& doc) override {
    const Tree& t = doc->root().tree();
    b_.begin(str(t, "id"));
    b_.message_begin(Role::Assistant, str(t, "id"));
    if (const Tree* steps = get(t, "steps"); steps && steps->is_array()) {
      for (const auto& step : *steps) {
        std::string type = str(step, "type");
        if (type == "model_output") {
          if (const Tree* content = get(step, "content"); content && content->is_array())
            for (const auto& c : *content)
              if (str(c, "type") == "text") text_part(PartKind::Text, str(c, "text"), "text");
          if (const Tree* e = get(step, "error")) text_part(PartKind::Refusal, str(*e, "message"), "error");
        } else if (type == "function_call") {
          tool_part(str(step, "id"), str(step, "name"), get(step, "arguments") ? step["arguments"].dump() : "", type);
        }
      }
    }
    close(usage_of(t), str(t, "status"), doc);
  }

  void event(std::string_view type, std::string_view data, EventHints) override {
    auto doc = parse(data);
    const Tree& t = doc->root().tree();
    std::string kind = str(t, "event_type");
    if (kind == "interaction.created") {
      const Tree* i = get(t, "interaction");
      std::string id = i ? str(*i, "id") : "";
      b_.begin(id);
      b_.message_begin(Role::Assistant, id);
    } else if (kind == "step.start") {
      std::int64_t index = get(t, "index") ? t["index"].get<std::int64_t>() : 0;
      const Tree* step = get(t, "step");
      std::string stype = step ? str(*step, "type") : "";
      if (stype == "function_call") {
        PartHeader h;
        h.wire_id = str(*step, "id");
        h.name = str(*step, "name");
        h.wire_type = stype;
        steps_[index] = b_.part_begin(PartKind::ToolCall, std::move(h));
      }
      kinds_[index] = stype;
    } else if (kind == "step.delta") {
      std::int64_t index = get(t, "index") ? t["index"].get<std::int64_t>() : 0;
      const Tree* d = get(t, "delta");
      if (!d) return;
      std::string dtype = str(*d, "type");
      auto it = steps_.find(index);
      if (it == steps_.end()) {
        if (kinds_.find(index) == kinds_.end())
          throw WireError(ErrorKind::ProtocolCorrupt, "delta for an unknown step");
        PartHeader h;
        h.wire_type = dtype;
        it = steps_.emplace(index, b_.part_begin(PartKind::Text, std::move(h))).first;
      }
      if (dtype == "text")
        b_.delta(it->second, sv(*d, "text"));
      else if (dtype == "arguments_delta")
        b_.delta(it->second, str(*d, "arguments"));
    } else if (kind == "step.stop") {
      std::int64_t index = get(t, "index") ? t["index"].get<std::int64_t>() : 0;
      if (auto it = steps_.find(index); it != steps_.end()) b_.seal(it->second);
    } else if (kind == "interaction.status_update") {
      status_ = str(t, "status");
    } else if (kind == "interaction.completed") {
      const Tree* i = get(t, "interaction");
      if (!i) throw WireError(ErrorKind::ProtocolCorrupt, "completion event without its interaction");
      std::string status = str(*i, "status");
      close(usage_of(*i), status.empty() ? status_ : status, json::share(json::Document::copy_of(json::Value(*i))));
    } else if (kind == "error") {
      const Tree* e = get(t, "error");
      std::string code = e ? str(*e, "code") : "";
      vendor_failure(e ? str(*e, "message") : "provider error", code, kind_of_code(code));
    } else {
      b_.raw(std::string(type), doc);
    }
  }

 private:
  static std::optional<Usage> usage_of(const Tree& t) {
    const Tree* u = get(t, "usage");
    if (!u) return std::nullopt;
    Usage out;
    out.input_total = count(*u, "total_input_tokens");
    out.output_total = count(*u, "total_output_tokens");
    out.total = count(*u, "total_tokens");
    out.provider_reported_total = out.total;
    return out;
  }

  std::unordered_map<std::int64_t, std::uint32_t> steps_;
  std::unordered_map<std::int64_t, std::string> kinds_;
  std::string status_;
};

}  // namespace

std::unique_ptr<WireDecoder> make_decoder(std::string_view family, CompletionBuilder& builder,
                                          const std::map<std::string, StopKind>& stops, std::uint64_t max_json_bytes,
                                          std::uint64_t max_json_depth) {
  if (family == "openai.chat") return std::make_unique<ChatDecoder>(builder, stops, max_json_bytes, max_json_depth);
  if (family == "anthropic.messages")
    return std::make_unique<AnthropicDecoder>(builder, stops, max_json_bytes, max_json_depth);
  if (family == "openai.responses")
    return std::make_unique<ResponsesDecoder>(builder, stops, max_json_bytes, max_json_depth);
  if (family == "google.generate")
    return std::make_unique<GenerateDecoder>(builder, stops, max_json_bytes, max_json_depth);
  if (family == "google.interactions")
    return std::make_unique<InteractionsDecoder>(builder, stops, max_json_bytes, max_json_depth);
  throw std::invalid_argument("unknown provider family");
}

VendorError parse_error_body(std::string_view family, std::string_view body) {
  VendorError out;
  auto parsed = json::parse(body, json::Limits{body.size() + 1, 32});
  auto* doc = std::get_if<json::Document>(&parsed);
  if (!doc) return out;
  const Tree& t = doc->root().tree();
  const Tree* e = get(t, "error");
  if (!e || !e->is_object()) return out;
  out.message = str(*e, "message");
  if (family == "anthropic.messages")
    out.code = str(*e, "type");
  else if (family.substr(0, 7) == "google.")
    out.code = str(*e, "status");
  else
    out.code = get(*e, "code") && (*e)["code"].is_string() ? str(*e, "code") : str(*e, "type");
  return out;
}

WireError malformed_json(const json::ParseError& error) {
  using Code = json::ParseError::Code;
  const char* reason = "invalid syntax";
  switch (error.code) {
    case Code::TooLarge: reason = "too large"; break;
    case Code::TooDeep: reason = "nested too deeply"; break;
    case Code::Syntax: reason = "invalid syntax"; break;
    case Code::InvalidUtf8: reason = "invalid UTF-8"; break;
    case Code::DuplicateKey: reason = "a duplicate member name"; break;
  }
  ErrorKind kind = error.code == Code::TooLarge || error.code == Code::TooDeep ? ErrorKind::ResourceLimit
                                                                               : ErrorKind::ProtocolCorrupt;
  return WireError(
      kind, std::string("malformed JSON from the provider: ") + reason + " near byte " + std::to_string(error.offset));
}

}  // namespace ovra::codecs
