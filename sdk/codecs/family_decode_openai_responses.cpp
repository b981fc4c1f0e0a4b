// Decoding of "openai.responses" answers, collected and streamed.
#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "sdk/codecs/family_decode_internal.h"

namespace ovra::codecs::detail {
namespace {

class ResponsesDecoder : public Decoder {
 public:
  using Decoder::Decoder;

  void collect(const json::DocumentPtr& doc) override {
    const Tree& t = doc->root().tree();
    if (collected_error(t, {"output"})) return;
    if (str(t, "status") == "failed") {
      // A failed response is a failure whichever way it arrives.
      vendor_failure("response failed", "");
      return;
    }
    b_.begin(str(t, "id"));
    b_.message_begin(Role::Assistant, str(t, "id"));
    if (const Tree* output = get(t, "output"); output && output->is_array())
      for (const auto& item : *output) item_parts(item, std::nullopt);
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
      if (item) seen_.insert(item_key(*item, index_of(t, "output_index")));
      if (item && str(*item, "type") == "function_call") {
        PartHeader h;
        h.wire_id = str(*item, "call_id");
        h.name = str(*item, "name");
        h.wire_type = "function_call";
        items_[str(*item, "id")] = b_.part_begin(PartKind::ToolCall, std::move(h), position(t));
      }
    } else if (kind == "response.content_part.added") {
      const Tree* part = get(t, "part");
      std::string ptype = part ? str(*part, "type") : "";
      PartHeader h;
      h.wire_type = ptype;
      items_[key(t)] =
          b_.part_begin(ptype == "refusal" ? PartKind::Refusal : PartKind::Text, std::move(h), position(t));
    } else if (kind == "response.output_text.delta" || kind == "response.refusal.delta") {
      b_.delta(find(key(t)), sv(t, "delta"));
    } else if (kind == "response.function_call_arguments.delta") {
      b_.delta(find(str(t, "item_id")), str(t, "delta"));
    } else if (kind == "response.output_text.done") {
      b_.settle(find(key(t)), sv(t, "text"));
    } else if (kind == "response.refusal.done") {
      b_.settle(find(key(t)), sv(t, "refusal"));
    } else if (kind == "response.function_call_arguments.done") {
      b_.settle(find(str(t, "item_id")), sv(t, "arguments"));
    } else if (kind == "response.content_part.done") {
      auto part = find(key(t));
      if (const Tree* p = get(t, "part")) b_.settle(part, sv(*p, str(*p, "type") == "refusal" ? "refusal" : "text"));
      b_.seal(part);
    } else if (kind == "response.output_item.done") {
      const Tree* item = get(t, "item");
      if (item) final_item(*item, index_of(t, "output_index"));
    } else if (kind == "response.completed" || kind == "response.incomplete") {
      const Tree* r = get(t, "response");
      if (!r) throw WireError(ErrorKind::ProtocolCorrupt, "completion event without its response");
      // The final response holds every item whole: it fills what the
      // deltas and the items' own events left out.
      if (const Tree* output = get(*r, "output"); output && output->is_array())
        for (std::size_t i = 0; i < output->size(); ++i) final_item((*output)[i], static_cast<std::int64_t>(i));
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

  // The parts of one whole output item; `at` places them among streamed ones.
  void item_parts(const Tree& item, std::optional<std::uint64_t> at) {
    std::string type = str(item, "type");
    auto place = [&](std::uint64_t content) -> std::optional<std::uint64_t> {
      return at ? std::optional<std::uint64_t>(*at | content) : std::nullopt;
    };
    if (type == "message") {
      if (const Tree* content = get(item, "content"); content && content->is_array())
        for (std::size_t i = 0; i < content->size(); ++i) {
          const Tree& c = (*content)[i];
          std::string ctype = str(c, "type");
          if (ctype == "output_text")
            b_.seal(settled(PartKind::Text, ctype, str(c, "text"), place(i)));
          else if (ctype == "refusal")
            b_.seal(settled(PartKind::Refusal, ctype, str(c, "refusal"), place(i)));
        }
    } else if (type == "function_call") {
      PartHeader h;
      h.wire_id = str(item, "call_id");
      h.name = str(item, "name");
      h.wire_type = type;
      auto part = b_.part_begin(PartKind::ToolCall, std::move(h), place(0));
      b_.settle(part, sv(item, "arguments"));
      b_.seal(part);
    } else if (type == "reasoning") {
      reasoning_part(item, at);
    }
  }

  std::uint32_t settled(PartKind kind, const std::string& wire_type, const std::string& text,
                        std::optional<std::uint64_t> at) {
    PartHeader h;
    h.wire_type = wire_type;
    auto part = b_.part_begin(kind, std::move(h), at);
    b_.settle(part, text);
    return part;
  }

  // A streamed item told whole (by its own done event or by the final
  // response): its open parts take their final values and close; an item the
  // stream never announced comes out as a collected one would.
  void final_item(const Tree& item, std::int64_t output_index) {
    std::string id = item_key(item, output_index);
    if (!closed_.insert(id).second) return;  // told whole already
    std::uint64_t at = static_cast<std::uint64_t>(std::max<std::int64_t>(output_index, 0)) << 32;
    if (seen_.insert(id).second) {
      item_parts(item, at);
      return;
    }
    std::string type = str(item, "type");
    if (type == "function_call") {
      if (auto it = items_.find(str(item, "id")); it != items_.end()) {
        b_.settle(it->second, sv(item, "arguments"));
        b_.seal(it->second);
      }
    } else if (type == "message") {
      const Tree* content = get(item, "content");
      for (std::size_t i = 0; content && content->is_array() && i < content->size(); ++i) {
        const Tree& c = (*content)[i];
        std::string ctype = str(c, "type");
        std::string text = str(c, ctype == "refusal" ? "refusal" : "text");
        if (auto it = items_.find(str(item, "id") + "#" + std::to_string(i)); it != items_.end()) {
          b_.settle(it->second, text);
          b_.seal(it->second);
        } else if (ctype == "output_text" || ctype == "refusal") {
          b_.seal(settled(ctype == "refusal" ? PartKind::Refusal : PartKind::Text, ctype, text, at | i));
        }
      }
    } else if (type == "reasoning") {
      reasoning_part(item, at);
    }
  }

  // An item's identity in the stream: its id, or its place when it has none.
  static std::string item_key(const Tree& item, std::int64_t output_index) {
    std::string id = str(item, "id");
    return id.empty() ? "@" + std::to_string(output_index) : id;
  }

  // A reasoning item arrives whole (its encrypted content included) and goes
  // back whole on the next turn.
  void reasoning_part(const Tree& item, std::optional<std::uint64_t> at = std::nullopt) {
    PartHeader h;
    h.wire_id = str(item, "id");
    h.wire_type = "reasoning";
    h.wire_metadata = json::share(json::Document::copy_of(json::Value(item)));
    b_.seal(b_.part_begin(PartKind::Reasoning, std::move(h), at));
  }

  // Where an event's part stands in the answer: its output item, then its
  // content part. Items may finish out of turn; the parts keep this order.
  static std::optional<std::uint64_t> position(const Tree& t) {
    auto index = [&](const char* key) -> std::uint64_t {
      const Tree* v = get(t, key);
      return v && v->is_number_unsigned() ? std::min<std::uint64_t>(v->get<std::uint64_t>(), 0xffffffffu) : 0;
    };
    if (!get(t, "output_index")) return std::nullopt;
    return (index("output_index") << 32) | index("content_index");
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
  std::unordered_set<std::string> seen_;    // the items the stream announced
  std::unordered_set<std::string> closed_;  // and those it told whole
};

}  // namespace

std::unique_ptr<WireDecoder> make_openai_responses_decoder(CompletionBuilder& builder,
                                                           const std::map<std::string, StopKind>& stops,
                                                           std::uint64_t max_json_bytes, std::uint64_t max_json_depth) {
  return std::make_unique<ResponsesDecoder>(builder, stops, max_json_bytes, max_json_depth);
}

}  // namespace ovra::codecs::detail
