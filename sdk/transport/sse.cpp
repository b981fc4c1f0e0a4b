#include "sdk/transport/sse.h"

#include <algorithm>

namespace ovra::transport {
namespace {

void too_large(const char* what, std::uint64_t limit) {
  throw TransportError(TransportErrorKind::ResponseTooLarge,
                       std::string("event stream ") + what + " exceeds " + std::to_string(limit) + " bytes");
}

std::size_t find_line_end(std::string_view s, std::size_t from) {
  for (std::size_t i = from; i < s.size(); ++i) {
    if (s[i] == '\n' || s[i] == '\r') return i;
  }
  return std::string_view::npos;
}

}  // namespace

SseDecoder::SseDecoder(SseLimits limits) : limits_(limits) {}

void SseDecoder::feed(std::string_view bytes, const Handler& on_event) {
  total_ += bytes.size();
  if (total_ > limits_.max_total_bytes) too_large("total", limits_.max_total_bytes);
  std::size_t pos = 0;
  if (skip_lf_ && !bytes.empty()) {
    if (bytes[0] == '\n') pos = 1;
    skip_lf_ = false;
  }
  while (pos < bytes.size()) {
    std::size_t end = find_line_end(bytes, pos);
    if (end == std::string_view::npos) {
      line_.append(bytes.substr(pos));
      if (line_.size() > limits_.max_line_bytes) too_large("line", limits_.max_line_bytes);
      return;
    }
    std::string_view piece = bytes.substr(pos, end - pos);
    if (line_.empty()) {
      if (piece.size() > limits_.max_line_bytes) too_large("line", limits_.max_line_bytes);
      line(piece, on_event);
    } else {
      line_.append(piece);
      if (line_.size() > limits_.max_line_bytes) too_large("line", limits_.max_line_bytes);
      line(line_, on_event);
      line_.clear();
    }
    if (bytes[end] == '\r') {
      if (end + 1 < bytes.size()) {
        if (bytes[end + 1] == '\n') ++end;
      } else {
        skip_lf_ = true;
      }
    }
    pos = end + 1;
  }
}

void SseDecoder::line(std::string_view text, const Handler& on_event) {
  if (first_line_) {
    first_line_ = false;
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  }
  if (text.empty()) {
    dispatch(on_event);
    return;
  }
  if (text[0] == ':') {
    ++comments_;
    return;
  }
  pending_ = true;
  std::string_view name = text;
  std::string_view value;
  if (auto colon = text.find(':'); colon != std::string_view::npos) {
    name = text.substr(0, colon);
    value = text.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
  }
  if (name == "data") {
    data_.append(value);
    data_.push_back('\n');
    if (data_.size() + type_.size() > limits_.max_event_bytes) too_large("event", limits_.max_event_bytes);
  } else if (name == "event") {
    type_.assign(value);
    if (data_.size() + type_.size() > limits_.max_event_bytes) too_large("event", limits_.max_event_bytes);
  } else if (name == "id") {
    if (value.find('\0') == std::string_view::npos) id_.assign(value);
  } else if (name == "retry") {
    if (!value.empty() && value.size() <= 19 &&
        std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      retry_ms_ = std::stoull(std::string(value));
    }
  }
  // Other field names are ignored, as the format requires.
}

void SseDecoder::dispatch(const Handler& on_event) {
  pending_ = false;
  if (data_.empty()) {
    type_.clear();
    return;
  }
  data_.pop_back();  // the newline after the last data line
  ++events_;
  SseEvent event{type_.empty() ? std::string_view("message") : std::string_view(type_), data_, id_};
  on_event(event);
  data_.clear();
  type_.clear();
}

bool SseDecoder::finish() {
  bool partial = pending_ || !line_.empty();
  line_.clear();
  data_.clear();
  type_.clear();
  pending_ = false;
  skip_lf_ = false;
  return partial;
}

}  // namespace ovra::transport
