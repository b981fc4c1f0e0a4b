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
    b_.begin(str(t, "id"));
    b_.message_begin(Role::Assistant, str(t, "id"));
    // The items come first, also of a response that did not finish: what it
    // holds is the failure's partial answer.
    final_items(t);
    if (failed(t)) return;
    finish(t, doc);
  }

  // Parts stay open until the response ends: each final value the stream
  // repeats (a part's done event, its item's, the completed response) may
  // still replace the last, and the last one is the answer.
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
      if (!item) return;
      std::string id = item_key(*item, index_of(t, "output_index"));
      if (str(*item, "type") == "function_call") {
        PartHeader h;
        h.wire_id = str(*item, "call_id");
        h.name = str(*item, "name");
        h.wire_type = "function_call";
        items_[id] = b_.part_begin(PartKind::ToolCall, std::move(h), position(t));
      }
    } else if (kind == "response.content_part.added") {
      const Tree* part = get(t, "part");
      std::string ptype = part ? str(*part, "type") : "";
      PartHeader h;
      h.wire_type = ptype;
      items_[key(t)] =
          b_.part_begin(ptype == "refusal" ? PartKind::Refusal : PartKind::Text, std::move(h), position(t));
    } else if (kind == "response.output_text.delta" || kind == "response.refusal.delta") {
      b_.delta(find(key(t)), text_member(t, "delta"));
    } else if (kind == "response.function_call_arguments.delta") {
      b_.delta(find(str(t, "item_id")), text_member(t, "delta"));
    } else if (kind == "response.output_text.done") {
      b_.settle(find(key(t)), text_member(t, "text"));
    } else if (kind == "response.refusal.done") {
      b_.settle(find(key(t)), text_member(t, "refusal"));
    } else if (kind == "response.function_call_arguments.done") {
      b_.settle(find(str(t, "item_id")), text_member(t, "arguments"));
    } else if (kind == "response.content_part.done") {
      auto part = find(key(t));
      if (const Tree* p = get(t, "part"))
        b_.settle(part, text_member(*p, str(*p, "type") == "refusal" ? "refusal" : "text"));
    } else if (kind == "response.output_item.done") {
      const Tree* item = get(t, "item");
      if (item) final_item(*item, index_of(t, "output_index"));
    } else if (kind == "response.completed" || kind == "response.incomplete") {
      const Tree* r = get(t, "response");
      if (!r) throw WireError(ErrorKind::ProtocolCorrupt, "completion event without its response");
      // The final response holds every item whole: its values are the last
      // word on each part, and it brings the items the stream left out.
      final_items(*r);
      if (failed(*r)) return;
      finish(*r, json::share(json::Document::copy_of(json::Value(*r))));
    } else if (kind == "response.failed") {
      const Tree* r = get(t, "response");
      const Tree* e = r ? get(*r, "error") : nullptr;
      if (r) {
        final_items(*r);
        keep_usage(usage_of(*r), true);
      }
      reported_failure(e ? *e : Tree::object(), "response failed");
    } else if (kind == "error") {
      reported_failure(t, "the provider reported an error");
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

  // An output item told whole (a collected response's, an item's done event,
  // the final response's): each of its parts takes this value, the part
  // opened for it the first time it is told.
  void final_item(const Tree& item, std::int64_t output_index) {
    std::string id = item_key(item, output_index);
    std::uint64_t at = static_cast<std::uint64_t>(std::max<std::int64_t>(output_index, 0)) << 32;
    std::string type = str(item, "type");
    if (type == "function_call") {
      auto part = items_.find(id);
      if (part == items_.end()) {
        PartHeader h;
        h.wire_id = str(item, "call_id");
        h.name = str(item, "name");
        h.wire_type = type;
        part = items_.emplace(id, b_.part_begin(PartKind::ToolCall, std::move(h), at)).first;
      }
      b_.settle(part->second, text_member(item, "arguments"));
    } else if (type == "message") {
      const Tree* content = array_member(item, "content");
      for (std::size_t i = 0; content && i < content->size(); ++i) {
        const Tree& c = (*content)[i];
        std::string ctype = str(c, "type");
        if (ctype != "output_text" && ctype != "refusal") continue;
        auto part = items_.find(id + "#" + std::to_string(i));
        if (part == items_.end()) {
          PartHeader h;
          h.wire_type = ctype;
          part =
              items_
                  .emplace(id + "#" + std::to_string(i),
                           b_.part_begin(ctype == "refusal" ? PartKind::Refusal : PartKind::Text, std::move(h), at | i))
                  .first;
        }
        b_.settle(part->second, text_member(c, ctype == "refusal" ? "refusal" : "text"));
      }
    } else if (type == "reasoning" && reasoned_.insert(id).second) {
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

  void final_items(const Tree& r) {
    if (const Tree* output = array_member(r, "output"))
      for (std::size_t i = 0; i < output->size(); ++i) final_item((*output)[i], static_cast<std::int64_t>(i));
  }

  // A response that did not finish is no answer, however it arrives: failed
  // and cancelled as the vendor says, and one still queued or in progress
  // (an incomplete one finished, for the reason it gives). Its usage stays
  // with what came of it.
  bool failed(const Tree& r) {
    std::string status = str(r, "status");
    if (status == "failed" || status == "cancelled" || status == "queued" || status == "in_progress")
      keep_usage(usage_of(r), true);
    if (status == "failed") {
      const Tree* e = get(r, "error");
      reported_failure(e ? *e : Tree::object(), "response failed");
    } else if (status == "cancelled") {
      vendor_failure("the response was cancelled", status);
    } else if (status == "queued" || status == "in_progress") {
      vendor_failure("the response is " + status + ": the provider has not finished it", status, ErrorKind::Truncated);
    } else {
      return false;
    }
    return true;
  }

  void finish(const Tree& r, json::DocumentPtr envelope) {
    native(NativeContext::Family::Responses, r, "output");
    std::string status = str(r, "status");
    std::string raw = status;
    if (status == "incomplete") {
      const Tree* d = get(r, "incomplete_details");
      raw = d ? str(*d, "reason") : status;
    }
    close(usage_of(r), raw, std::move(envelope));
  }

  static std::optional<Usage> usage_of(const Tree& r) {
    const Tree* u = get(r, "usage");
    if (!u) return std::nullopt;
    Usage out;
    out.input_total = count(*u, "input_tokens");
    out.output_total = count(*u, "output_tokens");
    out.total = count(*u, "total_tokens");
    out.provider_reported_total = out.total;
    out.cache_read = nested(*u, "input_tokens_details", "cached_tokens");
    out.reasoning = nested(*u, "output_tokens_details", "reasoning_tokens");
    return out;
  }

  std::unordered_map<std::string, std::uint32_t> items_;  // parts by item (and content index)
  std::unordered_set<std::string> reasoned_;              // reasoning items already taken
};

}  // namespace

std::unique_ptr<WireDecoder> make_openai_responses_decoder(CompletionBuilder& builder,
                                                           const std::map<std::string, StopKind>& stops,
                                                           std::uint64_t max_json_bytes, std::uint64_t max_json_depth) {
  return std::make_unique<ResponsesDecoder>(Vendor::OpenAI, builder, stops, max_json_bytes, max_json_depth);
}

}  // namespace ovra::codecs::detail
