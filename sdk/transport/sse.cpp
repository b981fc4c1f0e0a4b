#include "sdk/transport/sse.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace ovra::transport {
namespace {

void too_large(const char* what, std::uint64_t limit) {
  throw TransportError(TransportErrorKind::ResponseTooLarge,
                       std::string("event stream ") + what + " exceeds " + std::to_string(limit) + " bytes");
}

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Positions of the next LF and the next CR in one chunk, each found with
// memchr and searched again only once the scan has passed it, so a chunk is
// read at most once per character whatever mix of line endings it holds.
class LineBreaks {
 public:
  explicit LineBreaks(std::string_view bytes) : bytes_(bytes) {}

  std::size_t next(std::size_t from) {
    if (lf_ == kUnknown || lf_ < from) lf_ = find(from, '\n');
    if (cr_ == kUnknown || cr_ < from) cr_ = find(from, '\r');
    std::size_t at = std::min(lf_, cr_);
    return at == bytes_.size() ? std::string_view::npos : at;
  }

 private:
  static constexpr std::size_t kUnknown = static_cast<std::size_t>(-1);

  std::size_t find(std::size_t from, char c) const {
    if (from >= bytes_.size()) return bytes_.size();
    const void* hit = std::memchr(bytes_.data() + from, c, bytes_.size() - from);
    return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - bytes_.data()) : bytes_.size();
  }

  std::string_view bytes_;
  std::size_t lf_ = kUnknown;
  std::size_t cr_ = kUnknown;
};

}  // namespace

namespace {

// The block a thread keeps from its last decoder for its next one, so that
// response after response of large events reuses pages already mapped
// instead of growing a fresh block (copying and faulting in its pages) each
// time. Blocks above kSpareBytes are given back.
constexpr std::size_t kSpareBytes = std::size_t{16} << 20;

struct SpareBlock {
  char* data = nullptr;
  std::size_t capacity = 0;
  ~SpareBlock() { std::free(data); }
};

thread_local SpareBlock spare;

}  // namespace

SseEventBuffer::~SseEventBuffer() {
  if (data_ != nullptr && capacity_ > spare.capacity && capacity_ <= kSpareBytes) {
    std::free(spare.data);
    spare.data = data_;
    spare.capacity = capacity_;
    return;
  }
  std::free(data_);
}

void SseEventBuffer::grow(std::size_t more) {
  constexpr std::size_t kFirst = 256;
  constexpr std::size_t kMost = static_cast<std::size_t>(-1) / 4;
  if (size_ > kMost || more > kMost - size_) throw std::bad_alloc();
  if (spare.capacity > capacity_ && spare.capacity - size_ >= more) {
    char* block = std::exchange(spare.data, nullptr);
    if (size_ > 0) std::memcpy(block, data_, size_);
    std::free(data_);
    data_ = block;
    capacity_ = std::exchange(spare.capacity, 0);
    return;
  }
  std::size_t wanted = std::max({size_ + more, capacity_ * 2, kFirst});
  void* grown = std::realloc(data_, wanted + kPadding);
  if (grown == nullptr) throw std::bad_alloc();
  data_ = static_cast<char*>(grown);
  capacity_ = wanted;
}

std::string_view SseEventBuffer::padded_view() noexcept {
  if (data_ == nullptr) return {};
  std::memset(data_ + size_, 0, kPadding);
  return {data_, size_};
}

SseDecoder::SseDecoder(SseLimits limits) : limits_(limits) {}

void SseDecoder::feed(std::string_view bytes, const Handler& on_event) {
  total_ += bytes.size();
  if (total_ > limits_.max_total_bytes) too_large("total", limits_.max_total_bytes);
  std::size_t pos = 0;
  if (skip_lf_ && !bytes.empty()) {
    if (bytes[0] == '\n') pos = 1;
    skip_lf_ = false;
  }
  LineBreaks breaks(bytes);
  while (pos < bytes.size()) {
    std::size_t end = breaks.next(pos);
    if (end == std::string_view::npos) {
      continue_line(bytes.substr(pos));
      return;
    }
    std::string_view piece = bytes.substr(pos, end - pos);
    if (partial_ == Partial::None) {
      if (piece.size() > limits_.max_line_bytes) too_large("line", limits_.max_line_bytes);
      line(piece, on_event);
    } else {
      end_partial_line(piece, on_event);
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

void SseDecoder::count_line(std::size_t bytes) {
  line_bytes_ += bytes;
  if (line_bytes_ > limits_.max_line_bytes) too_large("line", limits_.max_line_bytes);
}

void SseDecoder::check_event() const {
  if (data_.size() + type_.size() > limits_.max_event_bytes) too_large("event", limits_.max_event_bytes);
}

void SseDecoder::append_data(std::string_view value) {
  if (strip_space_ && !value.empty()) {
    strip_space_ = false;
    if (value[0] == ' ') value.remove_prefix(1);
  }
  data_.append(value);
  note_backslashes(value);
}

// Data is searched for a backslash as it arrives, while the read is still in
// the cache, so that a JSON parser of a large event knows whether its
// strings have escapes without reading it once more.
void SseDecoder::note_backslashes(std::string_view value) {
  if (!data_backslash_ && !value.empty()) data_backslash_ = std::memchr(value.data(), '\\', value.size()) != nullptr;
}

// A chunk ended inside a line: keep what the line needs, and no more.
void SseDecoder::continue_line(std::string_view piece) {
  switch (partial_) {
    case Partial::None:
    case Partial::Open:
    case Partial::Field:
      line_.append(piece);
      if (line_.size() > limits_.max_line_bytes) too_large("line", limits_.max_line_bytes);
      if (partial_ == Partial::None) partial_ = Partial::Open;
      if (partial_ == Partial::Open) classify();
      return;
    case Partial::Data:
      count_line(piece.size());
      append_data(piece);
      return;
    case Partial::Skip: count_line(piece.size()); return;
  }
}

// Once the field name of a kept line is known, a data line moves to data_ and
// a comment or ignored field is dropped; the bytes still to come follow it.
void SseDecoder::classify() {
  std::string_view text = line_;
  if (first_line_) {
    if (text.size() < kBom.size() && kBom.substr(0, text.size()) == text) return;  // maybe a byte order mark
    if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
  }
  if (text.empty()) return;
  if (text[0] == ':') {
    partial_ = Partial::Skip;
    skip_comment_ = true;
  } else {
    std::size_t from = colon_scan_ > line_.size() - text.size() ? colon_scan_ - (line_.size() - text.size()) : 0;
    std::size_t colon = text.find(':', from);
    colon_scan_ = line_.size();
    if (colon == std::string_view::npos) return;
    std::string_view name = text.substr(0, colon);
    if (name == "event" || name == "id" || name == "retry") {
      partial_ = Partial::Field;
      return;
    }
    pending_ = true;
    if (name == "data") {
      partial_ = Partial::Data;
      strip_space_ = true;
      append_data(text.substr(colon + 1));
    } else {
      partial_ = Partial::Skip;
      skip_comment_ = false;
    }
  }
  first_line_ = false;
  line_bytes_ = line_.size();
  line_.clear();
  colon_scan_ = 0;
}

void SseDecoder::end_partial_line(std::string_view piece, const Handler& on_event) {
  Partial kind = partial_;
  partial_ = Partial::None;
  switch (kind) {
    case Partial::None: break;
    case Partial::Open:
    case Partial::Field:
      line_.append(piece);
      if (line_.size() > limits_.max_line_bytes) too_large("line", limits_.max_line_bytes);
      colon_scan_ = 0;
      line(line_, on_event);
      line_.clear();
      return;
    case Partial::Data:
      count_line(piece.size());
      append_data(piece);
      strip_space_ = false;
      data_.push_back('\n');
      check_event();
      break;
    case Partial::Skip:
      count_line(piece.size());
      if (skip_comment_) ++comments_;
      break;
  }
  line_bytes_ = 0;
}

void SseDecoder::line(std::string_view text, const Handler& on_event) {
  if (first_line_) {
    first_line_ = false;
    if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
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
    note_backslashes(value);
    data_.push_back('\n');
    check_event();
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
  SseEvent event{type_.empty() ? std::string_view("message") : std::string_view(type_), data_.padded_view(), id_,
                 SseEventBuffer::kPadding, !data_backslash_};
  on_event(event);
  data_.clear();
  data_backslash_ = false;
  type_.clear();
}

bool SseDecoder::finish() {
  bool partial = pending_ || partial_ != Partial::None;
  line_.clear();
  partial_ = Partial::None;
  line_bytes_ = 0;
  colon_scan_ = 0;
  strip_space_ = false;
  data_.clear();
  data_backslash_ = false;
  type_.clear();
  pending_ = false;
  skip_lf_ = false;
  return partial;
}

}  // namespace ovra::transport
