#pragma once
// The one exception of the transport. Its kind is what a provider needs to
// classify a failed call; an HTTP error status is not an exception but the
// response's status.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace ovra::transport {

enum class TransportErrorKind : std::uint8_t {
  InvalidRequest,    // refused before anything was sent: URL, scheme, method or header
  Network,           // resolve, connect, TLS, send or receive failed, connection cut
  DeadlineExceeded,  // the call's deadline passed
  Stalled,           // nothing moved for the stall limit
  Cancelled,         // the caller's cancellation check said stop
  ResponseTooLarge,  // response head, body or event stream over its limit
  Protocol,          // the peer's reply or event stream is not well formed
};

const char* to_string(TransportErrorKind kind) noexcept;

class TransportError : public std::runtime_error {
 public:
  TransportError(TransportErrorKind kind, const std::string& message);

  TransportErrorKind kind() const noexcept { return kind_; }
  bool is_timeout() const noexcept {
    return kind_ == TransportErrorKind::DeadlineExceeded || kind_ == TransportErrorKind::Stalled;
  }
  // Whether sending the same request again may succeed.
  bool is_transient() const noexcept {
    return kind_ == TransportErrorKind::Network || kind_ == TransportErrorKind::Stalled;
  }

 private:
  TransportErrorKind kind_;
};

}  // namespace ovra::transport
