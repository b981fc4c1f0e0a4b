/*
 * Turns a transport error kind into fixed text and builds the exception that carries a kind beside
 * its message.
 */
#include "sdk/transport/errors.h"

namespace ovra::transport {

const char* to_string(TransportErrorKind kind) noexcept {
  switch (kind) {
    case TransportErrorKind::InvalidRequest: return "invalid request";
    case TransportErrorKind::Network: return "network";
    case TransportErrorKind::DeadlineExceeded: return "deadline exceeded";
    case TransportErrorKind::Stalled: return "stalled";
    case TransportErrorKind::Cancelled: return "cancelled";
    case TransportErrorKind::ResponseTooLarge: return "response too large";
    case TransportErrorKind::Protocol: return "protocol";
  }
  // Reached only by a value outside the enumerators; with no default case, compilers can warn when
  // a new kind lacks its text.
  return "unknown";
}

TransportError::TransportError(TransportErrorKind kind, const std::string& message)
    : std::runtime_error(message), kind_(kind) {}

}  // namespace ovra::transport
