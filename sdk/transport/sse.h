#pragma once
// Decoder of server-sent events (the text/event-stream format): bytes in, in
// chunks of any size, events out. Work and memory are linear in the input;
// an event's data is assembled once, however many reads it spans.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/transport/errors.h"
#include "sdk/transport/options.h"

namespace ovra::transport {

// One dispatched event. The views point into the decoder and are valid only
// during the handler call.
struct SseEvent {
  std::string_view type;  // "message" when the stream named none
  std::string_view data;  // data lines joined with "\n"
  std::string_view id;    // the last event id the stream set, empty if none
};

class SseDecoder {
 public:
  using Handler = std::function<void(const SseEvent&)>;

  explicit SseDecoder(SseLimits limits = {});

  // Decodes one chunk and calls `on_event` for each event it completes. A
  // limit overrun throws TransportError (ResponseTooLarge); an exception of the
  // handler propagates and leaves the decoder unusable.
  void feed(std::string_view bytes, const Handler& on_event);

  // End of stream. An unfinished event is dropped, as the format requires;
  // returns true when there was one (the stream was cut inside an event).
  bool finish();

  std::optional<std::uint64_t> retry_ms() const noexcept { return retry_ms_; }
  const std::string& last_event_id() const noexcept { return id_; }
  std::uint64_t events() const noexcept { return events_; }
  std::uint64_t comments() const noexcept { return comments_; }
  std::uint64_t total_bytes() const noexcept { return total_; }

 private:
  void line(std::string_view text, const Handler& on_event);
  void dispatch(const Handler& on_event);

  SseLimits limits_;
  std::string line_;   // a line not yet ended, carried between chunks
  std::string data_;
  std::string type_;
  std::string id_;
  std::optional<std::uint64_t> retry_ms_;
  std::uint64_t total_ = 0;
  std::uint64_t events_ = 0;
  std::uint64_t comments_ = 0;
  bool skip_lf_ = false;   // the previous chunk ended in CR: a leading LF belongs to it
  bool first_line_ = true;
  bool pending_ = false;   // a field was read since the last blank line
};

}  // namespace ovra::transport
