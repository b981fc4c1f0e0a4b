// Decoding of "anthropic.messages" answers, collected and streamed.
#include <string>
#include <unordered_map>

#include "sdk/codecs/family_decode_internal.h"

namespace ovra::codecs::detail {
namespace {

// Turns Messages answers into parts, usage and a stop reason on the shared builder, from one
// collected document or from a stream of events. In a stream, message_start opens the message,
// block events open, fill and seal parts by their index, message_delta brings the stop reason and
// counts, and message_stop closes the answer. Alongside the parts, the original blocks are rebuilt
// from their starts and deltas, so that the native context has the same form on both paths. Block
// events therefore rely on an earlier content_block_start with the same index.
class AnthropicDecoder : public Decoder {
 public:
  using Decoder::Decoder;

  // The blocks arrive whole, so each becomes a part in one step, in list order. Unknown types are
  // kept as opaque parts, and an answer without a content array simply has no parts.
  void collect(const json::DocumentPtr& doc) override {
    const Tree& t = doc->root().tree();
    if (collected_error(t, {"content"})) return;
    b_.begin(str(t, "id"));
    b_.message_begin(Role::Assistant, str(t, "id"));
    if (const Tree* content = array_member(t, "content")) {
      for (const auto& block : *content) {
        std::string type = str(block, "type");
        if (type == "text")
          text_part(PartKind::Text, str(block, "text"), type);
        else if (type == "tool_use" || type == "server_tool_use")
          tool_part(str(block, "id"), str(block, "name"), object_member(block, "input") ? block["input"].dump() : "",
                    type, type == "server_tool_use" ? ToolCallKind::ServerExecuted : ToolCallKind::ClientExecuted);
        else if (server_result(type))
          b_.seal(b_.part_begin(PartKind::ServerToolResult, result_header(block, type)));
        else if (type == "thinking")
          thinking(block);
        else if (type == "redacted_thinking")
          text_part(PartKind::RedactedThinking, str(block, "data"), type);
        else
          opaque(block, type);
      }
    }
    native(NativeContext::Family::Messages, t, "content");
    close(usage_of(t, std::nullopt), stop_with(str(t, "stop_reason"), str(t, "stop_sequence")), doc);
  }

  // A stream cut short (or ended by an error event) keeps the count it gave:
  // the input counted at its start, the output as far as it came.
  void end_of_stream() override {
    // Once a message_delta has passed its count on, there is nothing left to keep, and the flag
    // prevents a second report.
    if (!finished_ && !usage_sent_) keep_usage(usage_, false);
  }

  // The payload's own "type" decides what happens; the event name is used only to label payloads
  // of unknown kind, which are passed on raw. A ping is dropped.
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
        // The parsed event lasts only for this call, while the envelope is needed at message_stop,
        // hence the copy.
        envelope_ = json::share(json::Document::copy_of(json::Value(*m)));
      }
    } else if (kind == "content_block_start") {
      block_start(t);
    } else if (kind == "content_block_delta") {
      std::int64_t index = index_of(t);
      auto it = blocks_.find(index);
      if (it == blocks_.end()) throw WireError(ErrorKind::ProtocolCorrupt, "delta for an unknown content block");
      const Tree* d = get(t, "delta");
      if (!d) return;
      std::string dtype = str(*d, "type");
      // Every delta is recorded twice, here for the rebuilt block and below for the builder's
      // part.
      keep_native(index, dtype, *d);
      if (dtype == "text_delta") {
        b_.delta(it->second, text_member(*d, "text"));
      } else if (dtype == "input_json_delta") {
        // Streamed input replaces what the block's start carried, as the
        // vendor's client reads it.
        auto fragment = text_member(*d, "partial_json");
        // An empty fragment must not discard the start's input, as it replaces nothing. Without
        // the erase, block_stop would append the start's "{}" to streamed input such as {"q":1}
        // and spoil the JSON.
        if (!fragment.empty()) start_input_.erase(index);
        b_.delta(it->second, fragment);
      } else if (dtype == "thinking_delta") {
        b_.delta(it->second, text_member(*d, "thinking"));
      } else if (dtype == "signature_delta") {
        b_.delta(it->second, text_member(*d, "signature"), DeltaChannel::Signature);
      }
    } else if (kind == "content_block_stop") {
      std::int64_t index = index_of(t);
      block_stop(index);
      flush_native(index);
    } else if (kind == "message_delta") {
      if (const Tree* d = get(t, "delta")) {
        stop_ = str(*d, "stop_reason");
        sequence_ = str(*d, "stop_sequence");
      }
      // Merging onto the earlier count matters, since this event may carry only some fields: after
      // a start with input 100 and output 1, a delta with only output 50 leaves 100 and 50.
      if (get(t, "usage")) usage_ = usage_of(t, usage_);
      // finish_usage works on a copy, so the derived figures do not enter usage_, the base for the
      // next merge.
      if (usage_) b_.usage(finish_usage(*usage_, false));
      usage_sent_ = usage_.has_value();
    } else if (kind == "message_stop") {
      while (!start_input_.empty()) block_stop(start_input_.begin()->first);
      while (!streamed_.empty()) flush_native(streamed_.begin()->first);
      // The two loops above finish blocks that never got their stop event, so this must come after
      // them. The map is ordered by index, which gives the content its order even if blocks were
      // interleaved.
      Tree owner = {{"model", model_}, {"content", Tree::array()}};
      for (auto& [index, block] : native_blocks_) owner["content"].push_back(block);
      native(NativeContext::Family::Messages, owner, "content");
      close(usage_, stop_with(stop_, sequence_), envelope_);
    } else if (kind == "error") {
      const Tree* e = get(t, "error");
      reported_failure(e ? *e : Tree::object(), "provider error");
    } else if (kind != "ping") {
      b_.raw(std::string(type), doc);
    }
  }

 private:
  // A content block begins: a part of the kind its type names.
  void block_start(const Tree& t) {
    const Tree* block = get(t, "content_block");
    if (!block || !block->is_object()) throw WireError(ErrorKind::ProtocolCorrupt, "a content block that is no object");
    std::int64_t index = index_of(t);
    std::string btype = str(*block, "type");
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
    } else if (server_result(btype)) {
      pk = PartKind::ServerToolResult;
      h = result_header(*block, btype);
    } else if (btype != "text") {
      pk = PartKind::Opaque;
      // The type is not understood, so the whole block travels along as metadata.
      h.wire_metadata = json::share(json::Document::copy_of(json::Value(*block)));
    }
    // This copy of the start is the base that flush_native later joins the gathered deltas to.
    native_blocks_[index] = *block;
    std::uint32_t part = blocks_[index] = b_.part_begin(pk, std::move(h));
    // What the start already holds is content like any delta's.
    auto held = [&](const char* member, DeltaChannel channel = DeltaChannel::Content) {
      if (auto text = text_member(*block, member); !text.empty()) b_.delta(part, text, channel);
    };
    if (pk == PartKind::RedactedThinking) b_.delta(part, text_member(*block, "data"));
    if (pk == PartKind::Text) held("text");
    if (pk == PartKind::Thinking) {
      held("thinking");
      held("signature", DeltaChannel::Signature);
    }
    // The input is held back instead of sent, because deltas that follow would replace it;
    // block_stop sends it if none do.
    if (pk == PartKind::ToolCall)
      if (const Tree* input = object_member(*block, "input")) start_input_[index] = input->dump();
  }

  // A block ends: a tool call whose input came whole in its start, and no
  // deltas after, takes that input.
  void block_stop(std::int64_t index) {
    auto it = blocks_.find(index);
    if (auto input = start_input_.find(index); input != start_input_.end()) {
      // The part may be closed already, and a closed one gets no more content.
      if (it != blocks_.end() && b_.has_open_part(it->second)) b_.delta(it->second, input->second);
      // The erase is also what lets the loop at message_stop end, since it calls this until the
      // map is empty.
      start_input_.erase(input);
    }
    if (it != blocks_.end()) b_.seal(it->second);
  }

  // Results of tools the vendor ran itself (web search, code execution...).
  static bool server_result(const std::string& type) {
    static constexpr std::string_view suffix = "_tool_result";
    // Something must stand before the suffix: "web_search_tool_result" matches, while plain
    // "tool_result" is too short and does not.
    return type.size() > suffix.size() && type.compare(type.size() - suffix.size(), suffix.size(), suffix) == 0;
  }

  // The id is that of the call this result answers. The result's content is not sent as deltas, so
  // the copied block in the metadata is what carries it.
  static PartHeader result_header(const Tree& block, const std::string& type) {
    PartHeader h;
    h.wire_id = str(block, "tool_use_id");
    h.wire_type = type;
    h.tool_kind = ToolCallKind::ServerExecuted;
    h.wire_metadata = json::share(json::Document::copy_of(json::Value(block)));
    return h;
  }

  StopReason stop_with(const std::string& raw, const std::string& sequence) const {
    StopReason s = stop_of(raw);
    if (!sequence.empty()) s.sequence = sequence;
    return s;
  }

  // The collected counterpart of the streamed thinking block: the signature goes on its own
  // channel so that it never mixes with the text, and empty members send no delta.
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

  // Expects the object that holds "usage", not the usage itself. Fields present replace those of
  // the base and absent ones keep them; with no usage at all the base comes back unchanged.
  static std::optional<Usage> usage_of(const Tree& t, std::optional<Usage> base) {
    const Tree* u = get(t, "usage");
    if (!u) return base;
    Usage out = base.value_or(Usage{});
    // This family counts cache reads and writes apart from input_tokens:
    // the input in total is the sum, the uncached input what it calls input.
    if (auto v = count(*u, "input_tokens")) out.input_uncached = v;
    if (auto v = count(*u, "output_tokens")) out.output_total = v;
    if (auto v = count(*u, "cache_read_input_tokens")) out.cache_read = v;
    if (auto v = count(*u, "cache_creation_input_tokens")) out.cache_write = v;
    // The sum is built afresh, as the base may hold one from older counts. With input_tokens 10,
    // 200 read and 30 written, the total input is 240 and Derived, and the uncached input stays
    // 10. Without cache fields it is input_tokens itself, marked Reported.
    out.input_total.reset();
    if (out.input_uncached) {
      std::uint64_t sum = out.input_uncached->value;
      if (out.cache_read) sum += out.cache_read->value;
      if (out.cache_write) sum += out.cache_write->value;
      bool cached = out.cache_read || out.cache_write;
      out.input_total = Count{sum, cached ? Evidence::Derived : Evidence::Reported};
    }
    // Left empty for finish_usage to derive from the latest input and output.
    out.total.reset();
    return out;
  }

  // The streamed blocks put together again, as the collected answer has them.
  // Deltas gather apart and join their block once it stops: appending each
  // to the block's member would copy the text so far every time.
  struct Streamed {
    std::string text, thinking, signature, partial_json;
  };

  void keep_native(std::int64_t index, const std::string& dtype, const Tree& d) {
    if (native_blocks_.find(index) == native_blocks_.end()) return;
    Streamed& s = streamed_[index];
    if (dtype == "text_delta")
      s.text += sv(d, "text");
    else if (dtype == "thinking_delta")
      s.thinking += sv(d, "thinking");
    else if (dtype == "signature_delta")
      s.signature += sv(d, "signature");
    else if (dtype == "input_json_delta")
      s.partial_json += sv(d, "partial_json");
  }

  void flush_native(std::int64_t index) {
    auto s = streamed_.find(index);
    if (s == streamed_.end()) return;
    Tree& block = native_blocks_[index];
    if (block.is_object()) {
      // The tail is added to what the start held, so "Hel" and a gathered "lo" give "Hello"; a
      // member that is missing or no string is set to the tail. An empty tail leaves the block as
      // it was.
      auto join = [&](const char* field, std::string& tail) {
        if (tail.empty()) return;
        auto member = block.find(field);
        if (member != block.end() && member->is_string())
          member->get_ref<std::string&>() += tail;
        else
          block[field] = std::move(tail);
      };
      join("text", s->second.text);
      join("thinking", s->second.thinking);
      join("signature", s->second.signature);
      if (!s->second.partial_json.empty()) {
        // Parsing is set not to throw: input cut off midway is discarded, and the block keeps the
        // input from its start. Valid input replaces that one, where text is appended.
        Tree input = Tree::parse(s->second.partial_json, nullptr, false);
        if (!input.is_discarded()) block["input"] = std::move(input);
      }
    }
    // Removing the entry keeps a second flush from joining the same text again, and lets the loop
    // at message_stop come to its end.
    streamed_.erase(s);
  }

  // Maps a block's index on the wire to the builder's part. Entries outlive the block's stop, so a
  // lookup may find a part that is already sealed.
  std::unordered_map<std::int64_t, std::uint32_t> blocks_;
  std::map<std::int64_t, std::string> start_input_;  // a tool call's input as its start gave it
  std::map<std::int64_t, Tree> native_blocks_;
  std::map<std::int64_t, Streamed> streamed_;
  std::string model_;
  std::optional<Usage> usage_;
  bool usage_sent_ = false;  // the builder has the count as it stands
  std::string stop_;
  std::string sequence_;
  json::DocumentPtr envelope_;
};

}  // namespace

std::unique_ptr<WireDecoder> make_anthropic_messages_decoder(CompletionBuilder& builder,
                                                             const std::map<std::string, StopKind>& stops,
                                                             std::uint64_t max_json_bytes,
                                                             std::uint64_t max_json_depth) {
  return std::make_unique<AnthropicDecoder>(Vendor::Anthropic, builder, stops, max_json_bytes, max_json_depth);
}

}  // namespace ovra::codecs::detail
