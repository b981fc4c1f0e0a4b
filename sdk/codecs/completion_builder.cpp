/*
 * Keeps two records of one answer in step: the events given to the sink as they happen, and a
 * Message that a take call hands out at the end. A part opens in parts_, gathers text through
 * delta and settle, and enters message_.parts only when it is sealed, at the place its position
 * gives it. Opening a part or sealing the message first opens whatever enclosing step is still
 * missing, so a decoder may start at either. Both take calls move the collected state out, so they
 * come last and only one of them is used.
 */
#include "sdk/codecs/completion_builder.h"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "sdk/core/limits.h"
#include "sdk/core/text.h"

namespace ovra::codecs {

CompletionBuilder::CompletionBuilder(Sink sink, std::uint64_t max_parts, std::uint64_t max_content_bytes)
    : sink_(std::move(sink)), max_parts_(max_parts), max_content_bytes_(max_content_bytes) {}

void CompletionBuilder::begin(std::string generation) {
  // The first generation wins; later calls change nothing and emit nothing.
  if (began_) return;
  began_ = true;
  emit(Begin{std::move(generation)});
}

void CompletionBuilder::message_begin(Role role, std::optional<std::string> vendor_id) {
  if (message_open_ || message_sealed_) return;
  if (!began_) begin(vendor_id.value_or(""));
  message_open_ = true;
  // Message and parts draw on one counter, so their ids never collide: the message gets 1 when it
  // opens first, its first part 2.
  message_id_ = next_id_++;
  message_.role = role;
  // Copied here because the event below moves vendor_id away.
  if (vendor_id) message_.id = *vendor_id;
  emit(MessageBegin{LocalId{message_id_}, std::move(vendor_id), role, nullptr});
}

std::uint32_t CompletionBuilder::part_begin(PartKind kind, PartHeader header, std::optional<std::uint64_t> position) {
  if (!message_open_) message_begin(Role::Assistant, std::nullopt);
  // Sealed parts stay in parts_, so the limit counts every part ever opened: with the default of
  // 1024, the 1025th throws.
  if (parts_.size() >= max_parts_) throw WireError(ErrorKind::ResourceLimit, "response has too many parts");
  std::uint32_t id = next_id_++;
  if (kind == PartKind::ToolCall) ++tool_calls_;
  if (kind == PartKind::Refusal) ++refusals_;
  // The header is copied into the part before the event takes the original. order_ numbers parts
  // as they open, whatever position they later take in the message.
  parts_.push_back(OpenPart{id, kind, header, {}, {}, 0, true, position});
  emit(PartBegin{LocalId{message_id_}, LocalId{id}, kind, std::move(header), order_++});
  return id;
}

// Searches from the newest part back. The pointer goes into parts_, so it must not be kept across
// a part_begin, which may reallocate the vector.
CompletionBuilder::OpenPart* CompletionBuilder::find(std::uint32_t part) {
  for (auto it = parts_.rbegin(); it != parts_.rend(); ++it)
    if (it->id == part) return &*it;
  return nullptr;
}

bool CompletionBuilder::has_open_part(std::uint32_t part) const {
  for (const auto& p : parts_)
    if (p.id == part) return p.open;
  return false;
}

void CompletionBuilder::delta(std::uint32_t part, std::string_view bytes, DeltaChannel channel) {
  OpenPart* p = find(part);
  // Unlike settle, extend_name and seal, which ignore an unknown or sealed part, a delta for one
  // is an error.
  if (!p || !p->open) throw WireError(ErrorKind::ProtocolCorrupt, "delta for a part that is not open");
  // Signature bytes count toward the same limit as content, and the total covers all parts
  // together.
  content_bytes_ += bytes.size();
  if (content_bytes_ > max_content_bytes_) throw WireError(ErrorKind::ResourceLimit, "response content too large");
  std::string& target = channel == DeltaChannel::Signature ? p->signature : p->content;
  target.append(bytes);
  output_observed_ = true;
  // The delta index starts at 0 for each part and runs across both channels.
  emit(PartDelta{LocalId{part}, p->deltas++, p->kind, bytes, channel});
}

void CompletionBuilder::settle(std::uint32_t part, std::string_view whole) {
  OpenPart* p = find(part);
  if (!p || !p->open || p->content == whole) return;
  // Going through delta does the byte count and the event; the replacement below emits nothing and
  // has to correct the count itself.
  if (p->content.empty()) {
    delta(part, whole);
    return;
  }
  // The old text is already in the total, so it is taken out before the new size goes in: with 100
  // bytes counted, replacing 30 by 50 gives 120.
  content_bytes_ = content_bytes_ - p->content.size() + whole.size();
  if (content_bytes_ > max_content_bytes_) throw WireError(ErrorKind::ResourceLimit, "response content too large");
  p->content.assign(whole);
}

void CompletionBuilder::extend_name(std::uint32_t part, std::string_view fragment) {
  OpenPart* p = find(part);
  // The PartBegin event has already gone out with the name as it then was; the full name appears
  // only in the built part.
  if (p && p->open) p->header.name.append(fragment);
}

MessagePart CompletionBuilder::build(OpenPart& p, bool take) const {
  switch (p.kind) {
    case PartKind::Refusal: return Refusal{take ? std::move(p.content) : p.content, {}};
    case PartKind::Thinking:
      return Thinking{take ? std::move(p.content) : p.content,
                      p.signature.empty() ? std::nullopt : std::optional<std::string>(p.signature)};
    case PartKind::ToolCall: {
      // A call with no argument text is still a valid ToolCall, with null arguments, and is not
      // run through the parser.
      if (p.content.empty()) {
        return ToolCall{p.header.wire_id, p.header.name,      p.header.tool_kind,
                        nullptr,          p.header.wire_type, p.header.wire_metadata};
      }
      auto parsed = json::parse(p.content, kVendorJsonLimits);
      if (auto* doc = std::get_if<json::Document>(&parsed)) {
        return ToolCall{p.header.wire_id,   p.header.name,         p.header.tool_kind, json::share(std::move(*doc)),
                        p.header.wire_type, p.header.wire_metadata};
      }
      const auto& e = std::get<json::ParseError>(parsed);
      // Depth and duplicate keys are told by the error code; otherwise the offset decides. With 5
      // bytes of content, an error at offset 5 means the text ran out (Truncated), one at offset 3
      // means NotJson.
      InvalidReason reason = e.code == json::ParseError::Code::TooDeep        ? InvalidReason::DepthExceeded
                             : e.code == json::ParseError::Code::DuplicateKey ? InvalidReason::DuplicateKey
                             : e.offset >= p.content.size()                   ? InvalidReason::Truncated
                                                                              : InvalidReason::NotJson;
      // The argument text is kept exactly as received, so the caller can still inspect what did
      // not parse.
      return InvalidToolCall{p.header.wire_id, p.header.name,      p.header.tool_kind,    p.content,
                             reason,           p.header.wire_type, p.header.wire_metadata};
    }
    case PartKind::Opaque: return Opaque{p.header.wire_type, p.header.wire_metadata};
    case PartKind::RedactedThinking: return RedactedThinking{take ? std::move(p.content) : p.content};
    case PartKind::ServerToolResult: {
      // The vendor's result block travels as the part's metadata; its
      // content is the result.
      ServerToolResult r{p.header.wire_id, p.header.wire_type, nullptr};
      if (p.header.wire_metadata) {
        const json::Tree& block = p.header.wire_metadata->root().tree();
        if (auto content = block.find("content"); content != block.end())
          r.content = json::share(json::Document::copy_of(json::Value(*content)));
      }
      return r;
    }
    case PartKind::Thought:
      return Thought{{take ? std::move(p.content) : p.content},
                     p.signature.empty() ? std::nullopt : std::optional<std::string>(p.signature)};
    case PartKind::Reasoning: {
      // The vendor's reasoning item itself travels as the part's metadata.
      Reasoning r;
      r.id = p.header.wire_id;
      if (p.header.wire_metadata) {
        const json::Tree& item = p.header.wire_metadata->root().tree();
        // Summary entries without a string "text" are skipped, and the rest keep their order.
        if (auto summary = item.find("summary"); summary != item.end() && summary->is_array())
          for (const auto& s : *summary)
            if (s.is_object() && s.contains("text") && s["text"].is_string())
              r.summary.push_back(s["text"].get<std::string>());
        if (auto enc = item.find("encrypted_content"); enc != item.end() && enc->is_string())
          r.encrypted_content = enc->get<std::string>();
        if (auto status = item.find("status"); status != item.end() && status->is_string())
          r.status = status->get<std::string>();
      }
      return r;
    }
    default: return Text{take ? std::move(p.content) : p.content};
  }
}

void CompletionBuilder::seal(std::uint32_t part, json::DocumentPtr wire_metadata) {
  OpenPart* p = find(part);
  if (!p || !p->open) return;
  p->open = false;
  // Must come before build, which reads the metadata for several kinds. Metadata given here
  // replaces what the header brought; null keeps it.
  if (wire_metadata) p->header.wire_metadata = wire_metadata;
  // A sealed part's text moves into the message instead of being copied (it
  // may be large); the seal's snapshot then reads it there.
  std::string_view snapshot = p->content;
  // Each kind listed here needs its own branch in the visitor below, or its seal would report an
  // empty snapshot.
  if (p->kind == PartKind::Text || p->kind == PartKind::Refusal || p->kind == PartKind::Thinking) {
    place(build(*p, /*take=*/true), p->position);
    // The text has left p->content, so the view is taken again from the message. placed_ is needed
    // because the part may have gone in before others.
    snapshot = std::visit(
        [](const auto& built) -> std::string_view {
          using T = std::decay_t<decltype(built)>;
          if constexpr (std::is_same_v<T, Text>)
            return built.value;
          else if constexpr (std::is_same_v<T, Refusal> || std::is_same_v<T, Thinking>)
            return built.text;
          else
            return {};
        },
        message_.parts[placed_]);
  } else {
    // Built by copy, so the snapshot still points at p->content; for a tool call that is the raw
    // argument text.
    place(build(*p), p->position);
  }
  emit(PartSeal{LocalId{part}, std::optional<std::string_view>(snapshot), std::move(wire_metadata)});
}

void CompletionBuilder::place(MessagePart part, std::optional<std::uint64_t> position) {
  std::size_t at = message_.parts.size();
  if (position) {
    // Stops at the first greater position: with 0 and 2 placed, 1 goes to index 1. Equal positions
    // stay in sealing order, and a part without a position goes to the end.
    for (std::size_t i = 0; i < positions_.size(); ++i)
      if (positions_[i] && *positions_[i] > *position) {
        at = i;
        break;
      }
  }
  message_.parts.insert(message_.parts.begin() + static_cast<std::ptrdiff_t>(at), std::move(part));
  // positions_ must mirror message_.parts index for index, or later parts would be compared with
  // the wrong neighbours.
  positions_.insert(positions_.begin() + static_cast<std::ptrdiff_t>(at), position);
  placed_ = at;
}

void CompletionBuilder::seal_open_parts() {
  for (std::size_t i = 0; i < parts_.size(); ++i)
    if (parts_[i].open) seal(parts_[i].id);
}

void CompletionBuilder::message_seal(json::DocumentPtr wire_output) {
  if (!message_open_) message_begin(Role::Assistant, std::nullopt);
  // Parts are sealed first, so their PartSeal events precede the MessageSeal and the message is
  // complete by then.
  seal_open_parts();
  message_open_ = false;
  message_sealed_ = true;
  message_.wire_output = wire_output;
  emit(MessageSeal{LocalId{message_id_}, std::move(wire_output)});
}

void CompletionBuilder::native_replay(NativeContext::Family family, std::string model, json::DocumentPtr items,
                                      bool complete) {
  // Null items leave any earlier replay state in place. No event is emitted; the state travels
  // only in the message, so it must be set before a take call.
  if (!items) return;
  auto state = std::make_shared<NativeReplayState>();
  state->family = family;
  state->model = std::move(model);
  state->complete = complete;
  state->items = std::move(items);
  message_.native = std::move(state);
}

void CompletionBuilder::usage(Usage u) {
  // Each report replaces the previous one whole; nothing is added up.
  usage_ = std::move(u);
  emit(UsageUpdate{usage_});
}

void CompletionBuilder::stop(StopReason reason) {
  stop_ = reason;
  emit(Stop{std::move(reason)});
}

namespace {

// Every string of the value, member names included, with the secret replaced.
json::Tree concealed(const json::Tree& value, const std::string& secret) {
  if (value.is_string()) {
    std::string text = value.get<std::string>();
    conceal_secret(text, secret);
    return text;
  }
  if (value.is_array()) {
    json::Tree out = json::Tree::array();
    for (const auto& item : value) out.push_back(concealed(item, secret));
    return out;
  }
  if (value.is_object()) {
    json::Tree out = json::Tree::object();
    for (const auto& [name, item] : value.items()) {
      std::string key = name;
      conceal_secret(key, secret);
      out[key] = concealed(item, secret);
    }
    return out;
  }
  return value;
}

}  // namespace

json::DocumentPtr CompletionBuilder::concealed_document(json::DocumentPtr payload) const {
  if (secret_.size() < 4 || !payload) return payload;  // shorter ones would also match innocent text
  // A payload without the secret is returned as the same shared document, so only one that holds
  // it is rebuilt.
  if (!holds_secret(payload->root().tree().dump(), secret_)) return payload;
  return json::share(json::Document::copy_of(json::Value(concealed(payload->root().tree(), secret_))));
}

void CompletionBuilder::raw(std::string type, json::DocumentPtr payload) {
  if (secret_.size() >= 4) conceal_secret(type, secret_);
  // Done before the event is stored and emitted, so the sink and raw_events_ get the same
  // concealed payload.
  payload = concealed_document(std::move(payload));
  raw_events_.push_back(RawWire{type, payload});
  emit(RawWire{std::move(type), std::move(payload)});
}

// The response's envelope is vendor text like a raw event: an echoed key is
// taken out of it the same way.
void CompletionBuilder::envelope(json::DocumentPtr payload) {
  envelope_ = concealed_document(std::move(payload));
  emit(ResponseEnvelope{envelope_});
}

void CompletionBuilder::commit(std::string evidence) { emit(Commit{std::move(evidence)}); }

// Only reports the error; what was collected stays available to take_partial.
void CompletionBuilder::fail(const Error& error) { emit(Fail{error}); }

Completion CompletionBuilder::take_completion(AttemptEvidence attempt) {
  Completion c;
  // Parts not yet sealed are not in the message and are left out, so message_seal belongs before
  // this call. Without a message the list stays empty.
  if (message_sealed_ || message_open_) c.messages.push_back(std::move(message_));
  c.stop = stop_.value_or(StopReason{});
  c.usage = std::move(usage_);
  c.wire_envelope = std::move(envelope_);
  c.attempt = attempt;
  c.raw_events = std::move(raw_events_);
  return c;
}

PartialCompletion CompletionBuilder::take_partial() {
  PartialCompletion p;
  if (message_open_ || message_sealed_) {
    // Unfinished parts follow the sealed ones in opening order, whatever their positions. A tool
    // call cut off inside its JSON comes out as an InvalidToolCall.
    Message m = std::move(message_);
    // What arrived of unfinished parts is kept; no event reports it.
    for (auto& part : parts_)
      if (part.open && !part.content.empty()) m.parts.push_back(build(part));
    p.messages.push_back(std::move(m));
  }
  p.usage = std::move(usage_);
  p.stop = stop_;
  p.wire_envelope = std::move(envelope_);
  p.raw_events = std::move(raw_events_);
  return p;
}

}  // namespace ovra::codecs
