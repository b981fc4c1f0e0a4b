/*
 * Packs script requests and outcomes into frames for a stream socket and unpacks them again. A
 * frame is a kind byte, an eight-byte payload length, lowest byte first, and the payload.
 * Structured fields travel as CBOR, while a script's text follows its request head as raw bytes.
 * The compiling side reads through FrameReader, which gathers partial frames from a non-blocking
 * socket; the helper blocks in read_frame for one whole request. Limits and diagnostics are arrays
 * matched by position, so an encoder and its decoder must change together.
 */
#include "engine/program/sandbox_protocol.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <vector>

namespace tarvello::program::sandbox {
namespace {

constexpr std::size_t kHeader = 9;

// Starts at the highest byte, so 2c 01 and six zeros give (1 << 8) | 0x2c = 300. The unsigned cast
// keeps bytes above 0x7f from sign-extending over the rest.
std::uint64_t length_at(const char* p) {
  std::uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(p[i]);
  return n;
}

std::string cbor_of(const json& value) {
  std::vector<std::uint8_t> bytes = json::to_cbor(value);
  return std::string(bytes.begin(), bytes.end());
}

json from_cbor(const std::string& payload) { return json::from_cbor(payload.begin(), payload.end()); }

}  // namespace

std::string encode_frame(FrameKind kind, const std::string& payload) {
  std::string out(kHeader, '\0');
  out[0] = static_cast<char>(kind);
  std::uint64_t n = payload.size();
  for (int i = 0; i < 8; ++i) out[1 + i] = static_cast<char>((n >> (8 * i)) & 0xff);
  out += payload;
  return out;
}

// Leaves the text out, so the caller can send it from its own buffer. With a 100-byte head and a
// 1000-byte text it returns 9 + 8 + 100 = 117 bytes.
std::string encode_request_start(const ScriptRequest& r, std::uint64_t text_size) {
  const auto& l = r.limits;
  const std::string head =
      cbor_of(json{{"source_id", r.source_id},
                   {"limits", {l.memory_bytes, l.stack_bytes, l.instruction_budget, l.wall_time_ms, l.output_bytes}},
                   {"deadline_ns", r.deadline_ns}});
  std::string out = encode_frame(FrameKind::Request, std::string());
  // Replaces the zero length of the empty frame. It counts text still to be sent, so exactly
  // text_size bytes must follow, or the reader loses the frame boundary.
  const std::uint64_t payload = 8 + head.size() + text_size;
  for (int i = 0; i < 8; ++i) out[1 + i] = static_cast<char>((payload >> (8 * i)) & 0xff);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((head.size() >> (8 * i)) & 0xff));
  return out + head;
}

ScriptRequest decode_request(std::string payload) {
  if (payload.size() < 8) throw std::runtime_error("a script request without its head");
  const std::uint64_t head_size = length_at(payload.data());
  // Subtracting is sound after the check for 8 bytes; 8 + head_size could wrap round.
  if (payload.size() - 8 < head_size) throw std::runtime_error("a script request cut short");
  json v = json::from_cbor(payload.begin() + 8, payload.begin() + 8 + static_cast<std::ptrdiff_t>(head_size));
  ScriptRequest r;
  r.source_id = v.at("source_id").get<std::string>();
  // The parsed head holds its own copies, so its bytes can go and the text keeps this buffer.
  payload.erase(0, 8 + head_size);
  r.text = std::move(payload);
  const json& l = v.at("limits");
  r.limits = SandboxLimits{l.at(0).get<std::uint64_t>(), l.at(1).get<std::uint64_t>(), l.at(2).get<std::uint64_t>(),
                           l.at(3).get<std::uint64_t>(), l.at(4).get<std::uint64_t>()};
  r.deadline_ns = v.at("deadline_ns").get<std::int64_t>();
  return r;
}

std::string encode_outcome(const ScriptOutcome& outcome) {
  json diagnostics = json::array();
  for (const auto& d : outcome.diagnostics)
    diagnostics.push_back(json::array({d.code, d.severity, d.location, d.message, d.witness}));
  // Null marks an outcome without a program, which decode_outcome keeps apart from an empty text.
  return cbor_of(json{{"program_text", outcome.program_text ? json(*outcome.program_text) : json(nullptr)},
                      {"diagnostics", std::move(diagnostics)}});
}

ScriptOutcome decode_outcome(const std::string& payload) {
  json v = from_cbor(payload);
  ScriptOutcome outcome;
  if (v.at("program_text").is_string()) outcome.program_text = v["program_text"].get<std::string>();
  for (auto& d : v.at("diagnostics"))
    outcome.diagnostics.push_back(ProgramDiagnostic{d.at(0).get<std::string>(), d.at(1).get<std::string>(),
                                                    d.at(2).get<std::string>(), d.at(3).get<std::string>(),
                                                    std::move(d.at(4))});
  return outcome;
}

// False may come after part of the text went out, so the stream cannot be used for another frame.
bool send_all(int fd, const std::string& text) noexcept {
  std::size_t sent = 0;
  while (sent < text.size()) {
    ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The peer reads every request whole before it runs it.
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return false;
      continue;
    }
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Needs a non-blocking descriptor: after taking data it loops until the socket is empty, closed or
// failing.
FrameReader::Read FrameReader::read_available(int fd) {
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  Read result = Read::Nothing;
  char chunk[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
      result = Read::Some;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return result;
    // Data read just before the end is reported first; the next call finds the end again and
    // returns Closed.
    return result == Read::Some ? Read::Some : Read::Closed;
  }
}

std::optional<Frame> FrameReader::next() {
  if (buffer_.size() - start_ < kHeader) return std::nullopt;
  std::uint64_t n = length_at(buffer_.data() + start_ + 1);
  // An incomplete frame stays buffered: with a payload of 5 and 12 bytes held, 12 - 9 = 3 is too
  // few.
  if (buffer_.size() - start_ - kHeader < n) return std::nullopt;
  Frame frame{static_cast<FrameKind>(buffer_[start_]), buffer_.substr(start_ + kHeader, n)};
  start_ += kHeader + n;
  return frame;
}

std::optional<Frame> read_frame(int fd) {
  auto read_exact = [fd](char* p, std::size_t n) {
    while (n > 0) {
      ssize_t got = ::read(fd, p, n);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  };
  char header[kHeader];
  if (!read_exact(header, kHeader)) return std::nullopt;
  std::string payload(length_at(header + 1), '\0');
  if (!read_exact(payload.data(), payload.size())) return std::nullopt;
  return Frame{static_cast<FrameKind>(header[0]), std::move(payload)};
}

}  // namespace tarvello::program::sandbox
