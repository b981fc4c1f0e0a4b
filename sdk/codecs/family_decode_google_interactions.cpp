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
    // The steps come first, also of an interaction that did not finish: what
    // it holds is the failure's partial answer. A step's error is a refusal
    // in a finished interaction, and why it failed in a failed one.
    std::string status = str(t, "status");
    bool failing = status == "failed" || status == "cancelled";
    if (const Tree* steps = array_member(t, "steps")) {
      for (const auto& step : *steps) {
        std::string type = str(step, "type");
        if (type == "model_output") {
          if (const Tree* content = array_member(step, "content"))
            for (const auto& c : *content)
              if (str(c, "type") == "text") text_part(PartKind::Text, str(c, "text"), "text");
          if (const Tree* e = get(step, "error"); e && !failing)
            text_part(PartKind::Refusal, loose_str(*e, "message"), "error");
        } else if (type == "function_call") {
          const Tree* arguments = object_member(step, "arguments");
          tool_part(str(step, "id"), str(step, "name"), arguments ? arguments->dump() : "", type);
        } else if (type == "thought") {
          thought(step);
        }
      }
    }
    if (failed(t)) return;
    close(usage_of(t), status, doc);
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
      step_start(t);
    } else if (kind == "step.delta") {
      std::int64_t index = index_of(t);
      const Tree* d = get(t, "delta");
      if (!d) return;
      std::string dtype = str(*d, "type");
      auto it = steps_.find(index);
      if (it == steps_.end()) {
        if (kinds_.find(index) == kinds_.end())
          throw WireError(ErrorKind::ProtocolCorrupt, "delta for an unknown step");
        if (dtype != "text") return;  // a part opens for text only
        PartHeader h;
        h.wire_type = dtype;
        it = steps_.emplace(index, b_.part_begin(PartKind::Text, std::move(h))).first;
      }
      if (dtype == "text") {
        b_.delta(it->second, sv(*d, "text"));
      } else if (dtype == "arguments_delta") {
        // Streamed arguments replace what the step's start carried.
        auto fragment = text_member(*d, "arguments");
        if (!fragment.empty()) start_arguments_.erase(index);
        b_.delta(it->second, fragment);
      } else if (dtype == "thought_summary") {
        if (const Tree* c = get(*d, "content")) b_.delta(it->second, text_member(*c, "text"));
      } else if (dtype == "thought_signature") {
        b_.delta(it->second, text_member(*d, "signature"), DeltaChannel::Signature);
      }
    } else if (kind == "step.stop") {
      step_stop(index_of(t));
    } else if (kind == "interaction.status_update") {
      status_ = str(t, "status");
    } else if (kind == "interaction.completed") {
      const Tree* i = get(t, "interaction");
      if (!i) throw WireError(ErrorKind::ProtocolCorrupt, "completion event without its interaction");
      if (failed(*i, status_)) return;
      while (!start_arguments_.empty()) step_stop(start_arguments_.begin()->first);
      std::string status = str(*i, "status");
      close(usage_of(*i), status.empty() ? status_ : status, json::share(json::Document::copy_of(json::Value(*i))));
    } else if (kind == "interaction.cancelled") {
      // The vendor's own end of an interaction it cancelled: the same failure
      // as that status in a completed one.
      if (const Tree* i = get(t, "interaction")) keep_usage(usage_of(*i), true);
      failed(Tree::object(), "cancelled");
    } else if (kind == "error") {
      const Tree* e = get(t, "error");
      reported_failure(e ? *e : Tree::object(), "provider error");
    } else {
      b_.raw(std::string(type), doc);
    }
  }

 private:
  // A thought step's summary and the signature the model needs back on the
  // next turn, as google.generate gives a thought part.
  void thought(const Tree& step) {
    PartHeader h;
    h.wire_type = "thought";
    auto part = b_.part_begin(PartKind::Thought, std::move(h));
    if (const Tree* summary = array_member(step, "summary"))
      for (const auto& c : *summary)
        if (auto text = sv(c, "text"); !text.empty()) b_.delta(part, text);
    if (auto signature = sv(step, "signature"); !signature.empty()) b_.delta(part, signature, DeltaChannel::Signature);
    b_.seal(part);
  }

  // A step begins: a part of the kind its type names, holding whatever the
  // start already carries (a function call's arguments, text).
  void step_start(const Tree& t) {
    std::int64_t index = index_of(t);
    const Tree* step = get(t, "step");
    std::string stype = step ? str(*step, "type") : "";
    kinds_[index] = stype;
    if (stype == "function_call") {
      PartHeader h;
      h.wire_id = str(*step, "id");
      h.name = str(*step, "name");
      h.wire_type = stype;
      steps_[index] = b_.part_begin(PartKind::ToolCall, std::move(h));
      if (const Tree* arguments = object_member(*step, "arguments"); arguments && !arguments->empty())
        start_arguments_[index] = arguments->dump();
    } else if (stype == "thought") {
      PartHeader h;
      h.wire_type = stype;
      steps_[index] = b_.part_begin(PartKind::Thought, std::move(h));
      if (const Tree* summary = array_member(*step, "summary"))
        for (const auto& c : *summary)
          if (auto text = text_member(c, "text"); !text.empty()) b_.delta(steps_[index], text);
      if (auto signature = text_member(*step, "signature"); !signature.empty())
        b_.delta(steps_[index], signature, DeltaChannel::Signature);
    } else if (stype == "model_output") {
      if (const Tree* content = array_member(*step, "content"))
        for (const auto& c : *content) {
          if (str(c, "type") != "text") continue;
          auto text = text_member(c, "text");
          if (text.empty()) continue;
          auto it = steps_.find(index);
          if (it == steps_.end()) {
            PartHeader h;
            h.wire_type = "text";
            it = steps_.emplace(index, b_.part_begin(PartKind::Text, std::move(h))).first;
          }
          b_.delta(it->second, text);
        }
    }
  }

  // A step ends: a function call whose arguments came whole in its start,
  // and no deltas after, takes them.
  void step_stop(std::int64_t index) {
    auto it = steps_.find(index);
    if (auto arguments = start_arguments_.find(index); arguments != start_arguments_.end()) {
      if (it != steps_.end() && b_.has_open_part(it->second)) b_.delta(it->second, arguments->second);
      start_arguments_.erase(arguments);
    }
    if (it != steps_.end()) b_.seal(it->second);
  }

  // An interaction that did not finish is no answer: failed or cancelled as
  // the vendor says (a step's error is why it failed, its code an RPC
  // status such as 13 for an internal error, not a refusal), and one still
  // in progress or left incomplete.
  bool failed(const Tree& interaction, const std::string& streamed_status = {}) {
    std::string status = str(interaction, "status");
    if (status.empty()) status = streamed_status;
    bool unfinished = status == "queued" || status == "in_progress" || status == "incomplete";
    // Its usage stays with what came of it.
    if (unfinished || status == "failed" || status == "cancelled") keep_usage(usage_of(interaction), true);
    if (unfinished) {
      vendor_failure("the interaction is " + status + ": the provider has not finished it", status,
                     ErrorKind::Truncated);
      return true;
    }
    if (status != "failed" && status != "cancelled") return false;
    const Tree* error = get(interaction, "error");
    if (const Tree* steps = get(interaction, "steps"); !error && steps && steps->is_array())
      for (const auto& step : *steps)
        if ((error = get(step, "error"))) break;
    if (error)
      reported_failure(*error, "the interaction " + status);
    else
      vendor_failure("the interaction " + status, status);
    return true;
  }

  static std::optional<Usage> usage_of(const Tree& t) {
    const Tree* u = get(t, "usage");
    if (!u) return std::nullopt;
    Usage out;
    out.input_total = count(*u, "total_input_tokens");
    out.output_total = count(*u, "total_output_tokens");
    out.total = count(*u, "total_tokens");
    out.provider_reported_total = out.total;
    // Counted as google.generate counts them: thoughts are output.
    out.cache_read = count(*u, "total_cached_tokens");
    out.reasoning = count(*u, "total_thought_tokens");
    if (out.reasoning && out.output_total) out.output_total->value += out.reasoning->value;
    return out;
  }

  std::unordered_map<std::int64_t, std::uint32_t> steps_;
  std::unordered_map<std::int64_t, std::string> kinds_;
  std::map<std::int64_t, std::string> start_arguments_;  // a call's arguments as its start gave them
  std::string status_;
};

}  // namespace

std::unique_ptr<WireDecoder> make_google_interactions_decoder(CompletionBuilder& builder,
                                                              const std::map<std::string, StopKind>& stops,
                                                              std::uint64_t max_json_bytes,
                                                              std::uint64_t max_json_depth) {
  return std::make_unique<InteractionsDecoder>(Vendor::Google, builder, stops, max_json_bytes, max_json_depth);
}

}  // namespace ovra::codecs::detail
