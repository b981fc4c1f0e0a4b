#pragma once
// Assembles a completion from what a family decoder reads off the wire, and
// reports each step as a stream event to a sink as it happens. Part deltas
// and part seals lend the sink views into the builder's own buffers, valid
// only during the sink call.
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/core/result.h"
#include "sdk/core/stream.h"
#include "sdk/json/document.h"

namespace ovra::codecs {

class CompletionBuilder {
 public:
  using Sink = std::function<void(const StreamEvent&)>;

  explicit CompletionBuilder(Sink sink, std::uint64_t max_parts = 1024, std::uint64_t max_content_bytes = 16777216);

  // A secret (the API key) a vendor may echo: raw wire events have it
  // replaced before anyone sees them. The answer's own content is left as
  // the model wrote it.
  void conceal(std::string secret) { secret_ = std::move(secret); }

  void begin(std::string generation);
  // Opens the (single) message of the answer; a second call is ignored.
  void message_begin(Role role, std::optional<std::string> vendor_id);
  // Opens a part in the current message (opening the message if needed) and
  // returns its id. A part takes its place in the message when it is sealed;
  // one given a position goes before every part of a greater position, so a
  // family whose parts may finish out of turn keeps the answer's own order.
  std::uint32_t part_begin(PartKind kind, PartHeader header, std::optional<std::uint64_t> position = std::nullopt);
  void delta(std::uint32_t part, std::string_view bytes, DeltaChannel channel = DeltaChannel::Content);
  // A part's whole value, as a vendor repeats it after (or instead of) its
  // deltas. The final value is the vendor's answer; the deltas only served
  // streaming: it fills an open part the deltas left empty (as one delta, so
  // readers of the stream see it) and otherwise replaces what they said (the
  // part's seal carries the value). A sealed part is left as is.
  void settle(std::uint32_t part, std::string_view whole);
  // More of an open part's name, sent in fragments like its content.
  void extend_name(std::uint32_t part, std::string_view fragment);
  void seal(std::uint32_t part, json::DocumentPtr wire_metadata = nullptr);
  void seal_open_parts();
  void message_seal(json::DocumentPtr wire_output = nullptr);
  // What replaying the answer to its own family needs: the vendor's own items
  // of the message, sent back verbatim on the next turn.
  void native_replay(NativeContext::Family family, std::string model, json::DocumentPtr items, bool complete = true);
  void usage(Usage usage);
  void stop(StopReason reason);
  void envelope(json::DocumentPtr payload);
  void raw(std::string type, json::DocumentPtr payload);
  void commit(std::string evidence);
  void fail(const Error& error);

  bool has_open_part(std::uint32_t part) const;
  bool output_observed() const noexcept { return output_observed_; }
  bool has_stop() const noexcept { return stop_.has_value(); }
  bool has_tool_call() const noexcept { return tool_calls_ > 0; }
  bool has_refusal() const noexcept { return refusals_ > 0; }

  Completion take_completion(AttemptEvidence attempt);
  PartialCompletion take_partial();

 private:
  struct OpenPart {
    std::uint32_t id;
    PartKind kind;
    PartHeader header;
    std::string content;
    std::string signature;
    std::uint32_t deltas = 0;
    bool open = true;
    std::optional<std::uint64_t> position;
  };
  // Puts a finished part into the message at its place.
  void place(MessagePart part, std::optional<std::uint64_t> position);

  void emit(const StreamEvent& event) {
    if (sink_) sink_(event);
  }
  OpenPart* find(std::uint32_t part);
  // The document, or a copy of it with the secret taken out when it holds it.
  json::DocumentPtr concealed_document(json::DocumentPtr payload) const;
  // The finished part; `take` moves the text out of `part` instead of copying it.
  MessagePart build(OpenPart& part, bool take = false) const;

  Sink sink_;
  std::uint64_t max_parts_;
  std::uint64_t max_content_bytes_;
  std::uint64_t content_bytes_ = 0;
  bool began_ = false;
  bool message_open_ = false;
  bool message_sealed_ = false;
  Message message_;
  std::uint32_t next_id_ = 1;
  std::uint32_t message_id_ = 0;
  std::uint64_t order_ = 0;
  std::vector<OpenPart> parts_;
  std::vector<std::optional<std::uint64_t>> positions_;  // of message_.parts
  std::size_t placed_ = 0;                               // where place() put the last part
  std::optional<StopReason> stop_;
  Usage usage_;
  json::DocumentPtr envelope_;
  std::vector<RawWire> raw_events_;
  std::string secret_;
  bool output_observed_ = false;
  int tool_calls_ = 0;
  int refusals_ = 0;
};

// Raised by the builder and the decoders when what the wire says breaks the
// format or a limit.
struct WireError : std::runtime_error {
  WireError(ErrorKind error_kind, const std::string& message) : std::runtime_error(message), kind(error_kind) {}
  ErrorKind kind;
};

}  // namespace ovra::codecs
