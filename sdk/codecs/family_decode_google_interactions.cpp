// Decoding of "google.interactions" answers, collected and streamed.
#include <string>
#include <unordered_map>

#include "sdk/codecs/family_decode_internal.h"

namespace ovra::codecs::detail {
namespace {

class InteractionsDecoder : public Decoder {
 public:
  using Decoder::Decoder;

  void collect(const json::DocumentPtr& doc) override {
    const Tree& t = doc->root().tree();
    if (collected_error(t, {"steps", "status"})) return;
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

std::unique_ptr<WireDecoder> make_google_interactions_decoder(CompletionBuilder& builder,
                                                              const std::map<std::string, StopKind>& stops,
                                                              std::uint64_t max_json_bytes,
                                                              std::uint64_t max_json_depth) {
  return std::make_unique<InteractionsDecoder>(builder, stops, max_json_bytes, max_json_depth);
}

}  // namespace ovra::codecs::detail
