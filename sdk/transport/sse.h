#pragma once
// Decoder of server-sent events (the text/event-stream format): bytes in, in
// chunks of any size, events out. Work and memory are linear in the input:
// line ends are found with memchr and each byte is looked at a bounded number
// of times; a data line that spans reads is appended straight to the event's
// data, and a comment or ignored field that spans reads is not kept at all.
// An event's data lives in one buffer, kept from event to event, that grows
// geometrically, and a JSON parser may read it where it lies.

#include <cstddef>
#include <cstdint>
#include <cstring>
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
  // Bytes after the end of `data` that may be read (never written), so a
  // parser that reads past the end of its input can read the data in place.
  std::size_t padding = 0;
  // True when `data` surely holds no backslash, so that no JSON string in it
  // has an escape; false when it may hold one.
  bool backslash_free = false;
};

// A growable byte buffer for one event's data. It grows geometrically with
// realloc (which can move a large block by remapping its pages rather than
// copying them), and always keeps kPadding bytes allocated past its end. When
// it goes, a thread keeps its block (up to 16 MiB) for the thread's next
// buffer that must grow, so a stream of large responses does not map fresh
// pages for each one.
class SseEventBuffer {
 public:
  static constexpr std::size_t kPadding = 64;

  SseEventBuffer() = default;
  ~SseEventBuffer();
  SseEventBuffer(const SseEventBuffer&) = delete;
  SseEventBuffer& operator=(const SseEventBuffer&) = delete;

  void append(std::string_view bytes) {
    if (bytes.size() > capacity_ - size_) grow(bytes.size());
    if (!bytes.empty()) std::memcpy(data_ + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
  }
  void push_back(char c) {
    if (size_ == capacity_) grow(1);
    data_[size_++] = c;
  }
  void pop_back() noexcept { --size_; }
  void clear() noexcept { size_ = 0; }  // keeps the memory for the next event
  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }
  // The bytes so far; the kPadding bytes after them are zeroed first.
  std::string_view padded_view() noexcept;

 private:
  void grow(std::size_t more);

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;  // usable bytes; kPadding more are allocated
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
  // What is known of a line not yet ended, carried between chunks.
  enum class Partial : std::uint8_t {
    None,   // no line in progress
    Open,   // kept in line_; its field name is not known yet
    Field,  // kept in line_; an event, id or retry field
    Data,   // a data field: its value goes straight to data_
    Skip,   // a comment or an ignored field: only its length is kept
  };

  void line(std::string_view text, const Handler& on_event);
  void dispatch(const Handler& on_event);
  void continue_line(std::string_view piece);
  void end_partial_line(std::string_view piece, const Handler& on_event);
  void classify();
  void append_data(std::string_view value);
  void note_backslashes(std::string_view value);
  void count_line(std::size_t bytes);
  void check_event() const;

  SseLimits limits_;
  std::string line_;  // a line not yet ended (Open or Field)
  Partial partial_ = Partial::None;
  std::size_t line_bytes_ = 0;  // length so far of a Data or Skip line
  std::size_t colon_scan_ = 0;  // how far line_ was searched for the colon
  bool strip_space_ = false;    // a Data line whose optional leading space may still come
  bool skip_comment_ = false;   // the Skip line is a comment
  SseEventBuffer data_;
  bool data_backslash_ = false;  // data_ may hold a backslash
  std::string type_;
  std::string id_;
  std::optional<std::uint64_t> retry_ms_;
  std::uint64_t total_ = 0;
  std::uint64_t events_ = 0;
  std::uint64_t comments_ = 0;
  bool skip_lf_ = false;  // the previous chunk ended in CR: a leading LF belongs to it
  bool first_line_ = true;
  bool pending_ = false;  // a field was read since the last blank line
};

}  // namespace ovra::transport
