#pragma once
// What the compiler and its sandbox helper process say to each other over the
// socket between them. A frame is a kind byte, a 64-bit little-endian length
// and that many bytes. The compiler sends one Request per compile; the helper
// answers with at most one LimitPassed (the moment a limit passes: the
// compiler ends the helper there and names that limit), then ScriptEnded (the
// script is over within its limits) and Outcome. Values travel as CBOR, which
// carries texts byte for byte, so a diagnostic reaches the compiler exactly as
// the helper made it, well-formed or not.
#include <cstdint>
#include <optional>
#include <string>

#include "engine/program/javascript_sandbox.h"

namespace tarvello::program::sandbox {

enum class FrameKind : char { Request = 'C', LimitPassed = 'L', ScriptEnded = 'E', Outcome = 'R' };

struct Frame {
  FrameKind kind;
  std::string payload;
};

std::string encode_frame(FrameKind kind, const std::string& payload);

// A Request's payload is the length of its head (8 bytes, little-endian), the
// head (CBOR: source id, limits, deadline), then the script's text as it is,
// so a large script is neither encoded nor copied into the frame: the frame's
// start (header, length and head) goes first, then the text itself.
// The request's own text is left out: text_size says how long it is.
std::string encode_request_start(const ScriptRequest& request, std::uint64_t text_size);
ScriptRequest decode_request(std::string payload);
std::string encode_outcome(const ScriptOutcome& outcome);
ScriptOutcome decode_outcome(const std::string& payload);

// Writes all of text to a socket, blocking or not (no SIGPIPE); false when
// the peer is gone.
bool send_all(int fd, const std::string& text) noexcept;

// Frames as they arrive on a non-blocking descriptor.
class FrameReader {
 public:
  enum class Read { Some, Nothing, Closed };
  // Reads what the descriptor holds now.
  Read read_available(int fd);
  // The next whole frame read so far, if any.
  std::optional<Frame> next();

 private:
  std::string buffer_;
  std::size_t start_ = 0;
};

// Blocking: the next frame, or nullopt at the end of the stream.
std::optional<Frame> read_frame(int fd);

}  // namespace tarvello::program::sandbox
