// Decoding of "google.generate" answers, collected and streamed.
#include <string>

#include "sdk/codecs/family_decode_internal.h"

namespace ovra::codecs::detail {
namespace {

class GenerateDecoder : public Decoder {
 public:
  using Decoder::Decoder;

  void collect(const json::DocumentPtr& doc) override {
    if (collected_error(doc->root().tree(), {"candidates", "promptFeedback"})) return;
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

  // The stream has no closing event: the chunk with the finish reason ends
  // the answer, and its usage may come with it or in a chunk after it.
  void end_of_stream() override {
    if (answered_ && !finished_ && !error_)
      close(usage_, finish_, nullptr);
    else if (!finished_)
      keep_usage(usage_, false);  // a stream cut short keeps the count it gave
  }

 private:
  void chunk(const Tree& t) {
    if (const Tree* e = get(t, "error")) {
      reported_failure(*e, "the provider reported an error");
      return;
    }
    std::string id = str(t, "responseId");
    b_.begin(id);
    b_.message_begin(Role::Assistant, id);
    const Tree* u = get(t, "usageMetadata");
    if (u) usage_ = usage_of(*u);  // a later count replaces an earlier one
    if (answered_) {
      if (u && whole(*usage_)) close(usage_, finish_, nullptr);  // the usage that was owed
      return;
    }
    const Tree* candidates = array_member(t, "candidates");
    if (!candidates || candidates->empty()) {
      // A blocked prompt gets no candidate at all; the feedback says why.
      if (const Tree* feedback = get(t, "promptFeedback"); feedback && !str(*feedback, "blockReason").empty()) {
        StopReason stop;
        stop.kind = StopKind::ContentFilter;
        stop.raw = str(*feedback, "blockReason");
        stop.details = json::share(json::Document::copy_of(json::Value(*feedback)));
        b_.seal_open_parts();
        close(usage_, std::move(stop), nullptr);
      }
      return;
    }
    if (auto version = str(t, "modelVersion"); !version.empty()) model_ = version;
    // The answer is candidate 0, wherever it stands in the list.
    const Tree* c = nullptr;
    for (const auto& candidate : *candidates)
      if (index_of(candidate) == 0) c = &candidate;
    if (!c) return;
    if (const Tree* content = object_member(*c, "content"))
      if (const Tree* parts = array_member(*content, "parts"))
        for (const auto& p : *parts) part(p);
    if (auto f = str(*c, "finishReason"); !f.empty()) {
      finish_ = f;
      answered_ = true;
      b_.seal_open_parts();
      Tree owner = {{"model", model_}, {"parts", native_parts_}};
      native(NativeContext::Family::Gemini, owner, "parts");
      if (u && whole(*usage_)) close(usage_, finish_, nullptr);
    }
  }

  // A count that says what the answer cost: the vendor may send the
  // prompt's count with the finish reason and the whole count after it.
  static bool whole(const Usage& u) { return u.output_total || u.total; }

  void part(const Tree& p) {
    native_parts_.push_back(p);  // thought signatures go back with their parts
    if (const Tree* call = get(p, "functionCall")) {
      if (text_) b_.seal(*text_), text_.reset();
      const Tree* args = object_member(*call, "args");
      tool_part(str(*call, "id"), str(*call, "name"), args ? args->dump() : "{}", "functionCall");
      return;
    }
    const Tree* text = get(p, "text");
    if (!text) return;
    std::string_view value = text_member(p, "text");
    if (flag(p, "thought")) {
      PartHeader h;
      h.wire_type = "thought";
      auto part = b_.part_begin(PartKind::Thought, std::move(h));
      if (!value.empty()) b_.delta(part, value);
      if (auto sig = str(p, "thoughtSignature"); !sig.empty()) b_.delta(part, sig, DeltaChannel::Signature);
      b_.seal(part);
      return;
    }
    if (!text_) {
      PartHeader h;
      h.wire_type = "text";
      text_ = b_.part_begin(PartKind::Text, std::move(h));
    }
    if (!value.empty()) b_.delta(*text_, value);
  }

  static Usage usage_of(const Tree& u) {
    Usage out;
    out.input_total = count(u, "promptTokenCount");
    out.output_total = count(u, "candidatesTokenCount");
    out.total = count(u, "totalTokenCount");
    out.provider_reported_total = out.total;
    out.cache_read = count(u, "cachedContentTokenCount");
    out.reasoning = count(u, "thoughtsTokenCount");
    if (out.reasoning && out.output_total) out.output_total->value += out.reasoning->value;
    return out;
  }

  Tree native_parts_ = Tree::array();
  std::string model_;
  std::optional<std::uint32_t> text_;
  std::optional<Usage> usage_;
  std::string finish_;
  bool answered_ = false;  // candidate 0 gave its finish reason
};

}  // namespace

std::unique_ptr<WireDecoder> make_google_generate_decoder(CompletionBuilder& builder,
                                                          const std::map<std::string, StopKind>& stops,
                                                          std::uint64_t max_json_bytes, std::uint64_t max_json_depth) {
  return std::make_unique<GenerateDecoder>(Vendor::Google, builder, stops, max_json_bytes, max_json_depth);
}

}  // namespace ovra::codecs::detail
