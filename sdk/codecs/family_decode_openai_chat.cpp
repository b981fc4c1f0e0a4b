// Decoding of "openai.chat" answers, collected and streamed.
#include <string>
#include <unordered_map>

#include "sdk/codecs/family_decode_internal.h"

namespace ovra::codecs::detail {
namespace {

class ChatDecoder : public Decoder {
 public:
  using Decoder::Decoder;

  void collect(const json::DocumentPtr& doc) override {
    const Tree& t = doc->root().tree();
    if (collected_error(t, {"choices"})) return;
    b_.begin(str(t, "id"));
    b_.message_begin(Role::Assistant, str(t, "id"));
    std::string finish;
    if (const Tree* choice = first_choice(t)) {
      finish = str(*choice, "finish_reason");
      if (const Tree* m = object_member(*choice, "message")) {
        reasoning(*m);
        if (get(*m, "content")) text_part(PartKind::Text, str(*m, "content"), "text");
        if (get(*m, "refusal")) text_part(PartKind::Refusal, str(*m, "refusal"), "refusal");
        if (const Tree* calls = array_member(*m, "tool_calls"))
          for (const auto& call : *calls) {
            const Tree* f = object_member(call, "function");
            tool_part(str(call, "id"), f ? str(*f, "name") : "", f ? std::string(text_member(*f, "arguments")) : "",
                      "function");
          }
      }
    }
    // A reply that does not say why the answer ended is not a finished one,
    // collected as streamed.
    if (finish.empty()) {
      keep_usage(usage_of(t), true);
      throw WireError(ErrorKind::ProtocolCorrupt, "the reply gives no finish reason");
    }
    close(usage_of(t), finish, doc);
  }

  // A stream cut short keeps the count it gave.
  void end_of_stream() override {
    if (!finished_ && !error_) keep_usage(usage_, false);
  }

  void event(std::string_view, std::string_view data, EventHints hints) override {
    if (data == "[DONE]") {
      // The end of the stream, not of the answer: one that never said why it
      // finished was cut short, as a body without choices is no answer.
      if (finish_.empty()) {
        keep_usage(usage_, true);
        throw WireError(ErrorKind::ProtocolCorrupt,
                        "the stream ended ([DONE]) before the provider gave a finish reason");
      }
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
  enum PlainPath : std::size_t {
    kError,
    kUsage,
    kId,
    kChoice,
    kFinish,
    kDelta,
    kToolCalls,
    kContent,
    kRefusal,
    kReasoning,
    kReasoningDetails,
    kChoiceIndex,
    kCount
  };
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
      {{kChoices, kFirst, kDeltaStep, json::Scanner::member("reasoning")}, 4},
      {{kChoices, kFirst, kDeltaStep, json::Scanner::member("reasoning_details")}, 4},
      {{kChoices, kFirst, json::Scanner::member("index")}, 3},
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
    found_[kReasoning] = found(delta.member("reasoning"));
    found_[kReasoningDetails] = found(delta.member("reasoning_details"));
    json::View index = choice.member("index");
    std::int64_t number = -1;
    bool zero = index.is_integer() && index.element().get_int64().get(number) == simdjson::SUCCESS && number == 0;
    found_[kChoiceIndex] = !index || index.is_null()
                               ? json::Scanner::Found{}
                               : json::Scanner::Found{json::Scanner::Found::Kind::Other, zero ? "0" : ""};
  }

  std::string_view found_string(PlainPath p) const {
    return found_[p].kind == json::Scanner::Found::Kind::String ? found_[p].text : std::string_view();
  }

  // The tree path below, for an event with no error, usage or tool call;
  // false (and nothing done) for any other. A member that is null counts as
  // absent; the first choice counts whatever it holds.
  bool plain_delta() {
    if (found_[kError] || found_[kUsage] || found_[kToolCalls] || found_[kReasoning] || found_[kReasoningDetails])
      return false;
    // A value of another type than the format's is the tree path's to refuse.
    using Kind = json::Scanner::Found::Kind;
    for (PlainPath text : {kId, kFinish, kContent, kRefusal})
      if (found_[text].kind == Kind::Other) return false;
    if (found_[kChoice].kind == Kind::String || found_[kDelta].kind == Kind::String) return false;
    // The first choice in the list is the answer only when it is choice 0.
    if (found_[kChoiceIndex] &&
        (found_[kChoiceIndex].kind != json::Scanner::Found::Kind::Other || found_[kChoiceIndex].text != "0"))
      return false;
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
      reported_failure(*err, "the provider reported an error");
      return;
    }
    if (!began_) {
      began_ = true;
      b_.begin(str(t, "id"));
      b_.message_begin(Role::Assistant, str(t, "id"));
    }
    if (get(t, "usage")) usage_ = usage_of(t);
    const Tree* choice = first_choice(t);
    if (!choice) return;
    if (auto f = str(*choice, "finish_reason"); !f.empty()) finish_ = f;
    const Tree* delta = object_member(*choice, "delta");
    if (!delta) return;
    streamed_reasoning(*delta);
    if (auto c = sv(*delta, "content"); !c.empty()) append(PartKind::Text, c);
    if (auto r = sv(*delta, "refusal"); !r.empty()) append(PartKind::Refusal, r);
    if (const Tree* calls = array_member(*delta, "tool_calls")) {
      for (const auto& call : *calls) {
        // `index` names the call a fragment belongs to: fragments of several
        // calls may alternate, and text may come between them, so every call
        // stays open until the answer ends.
        std::int64_t index = index_of(call);
        const Tree* f = object_member(call, "function");
        // Some servers repeat the call's id on every chunk of it: the same id
        // at a known index goes on with that call; a new index (or another
        // id there) starts a new one.
        std::string id = str(call, "id");
        auto known = tool_ids_.find(index);
        bool started = get(call, "id") && (known == tool_ids_.end() || (!id.empty() && known->second != id));
        if (started) {
          tool_ids_[index] = id;
          if (auto previous = tools_.find(index); previous != tools_.end()) b_.seal(previous->second);
          PartHeader h;
          h.wire_id = id;
          h.name = f ? std::string(text_member(*f, "name")) : "";
          h.wire_type = "function";
          tools_[index] = b_.part_begin(PartKind::ToolCall, std::move(h));
        }
        auto it = tools_.find(index);
        if (it == tools_.end()) throw WireError(ErrorKind::ProtocolCorrupt, "tool call delta before its start");
        if (f) {
          // A name may come in fragments like the arguments, after the one
          // that opened the call.
          if (!started) b_.extend_name(it->second, text_member(*f, "name"));
          if (auto a = text_member(*f, "arguments"); !a.empty()) b_.delta(it->second, a);
        }
      }
    }
  }

  // The reasoning a routing service relays when asked (include_reasoning,
  // chat_reasoning): its details when given, which carry the signatures a
  // thinking model needs back on the next turn, else its plain text.
  void reasoning(const Tree& message) {
    if (const Tree* details = array_member(message, "reasoning_details")) {
      for (const auto& d : *details) {
        std::string type = str(d, "type");
        if (type == "reasoning.encrypted") {
          text_part(PartKind::RedactedThinking, str(d, "data"), type);
          continue;
        }
        std::string text = str(d, type == "reasoning.summary" ? "summary" : "text");
        std::string signature = str(d, "signature");
        if (text.empty() && signature.empty()) continue;
        PartHeader h;
        h.wire_type = type;
        auto part = b_.part_begin(PartKind::Thinking, std::move(h));
        if (!text.empty()) b_.delta(part, text);
        if (!signature.empty()) b_.delta(part, signature, DeltaChannel::Signature);
        b_.seal(part);
      }
      return;
    }
    if (auto text = str(message, "reasoning"); !text.empty()) text_part(PartKind::Thinking, text, "reasoning");
  }

  void streamed_reasoning(const Tree& delta) {
    const Tree* details = array_member(delta, "reasoning_details");
    if (details && !details->empty()) {
      for (const auto& d : *details) {
        std::string type = str(d, "type");
        if (type == "reasoning.encrypted") {
          if (current_) b_.seal(*current_), current_.reset();
          text_part(PartKind::RedactedThinking, str(d, "data"), type);
          continue;
        }
        if (auto text = sv(d, type == "reasoning.summary" ? "summary" : "text"); !text.empty())
          append(PartKind::Thinking, text);
        if (auto signature = sv(d, "signature"); !signature.empty()) {
          append(PartKind::Thinking, {});  // opens a part when none is open
          b_.delta(*current_, signature, DeltaChannel::Signature);
        }
      }
      return;
    }
    if (auto text = sv(delta, "reasoning"); !text.empty()) append(PartKind::Thinking, text);
  }

  // Text and refusal go on in one part each while the other does not
  // interrupt them; a tool call does not (its part stays open beside).
  void append(PartKind kind, std::string_view text) {
    if (!current_ || current_kind_ != kind || !b_.has_open_part(*current_)) {
      if (current_) b_.seal(*current_);
      PartHeader h;
      h.wire_type = kind == PartKind::Text ? "text" : kind == PartKind::Refusal ? "refusal" : "reasoning";
      current_ = b_.part_begin(kind, std::move(h));
      current_kind_ = kind;
    }
    if (!text.empty()) b_.delta(*current_, text);
  }

  // The answer is choice 0, wherever it stands in the list: a server asked
  // for several returns each under its `index`.
  static const Tree* first_choice(const Tree& t) {
    const Tree* choices = array_member(t, "choices");
    if (!choices) return nullptr;
    for (const auto& choice : *choices)
      if (index_of(choice) == 0) return &choice;
    return nullptr;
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
  std::unordered_map<std::int64_t, std::string> tool_ids_;
  std::string finish_;
  std::optional<Usage> usage_;
  json::Scanner::Found found_[kCount];
};

}  // namespace

std::unique_ptr<WireDecoder> make_openai_chat_decoder(CompletionBuilder& builder,
                                                      const std::map<std::string, StopKind>& stops,
                                                      std::uint64_t max_json_bytes, std::uint64_t max_json_depth) {
  return std::make_unique<ChatDecoder>(Vendor::OpenAI, builder, stops, max_json_bytes, max_json_depth);
}

}  // namespace ovra::codecs::detail
