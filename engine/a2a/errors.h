#pragma once
// The one exception of the A2A client that carries the agent's answer: a
// JSON-RPC error object. Transport failures stay ovra::transport::TransportError
// and malformed replies std::runtime_error; bad arguments std::invalid_argument.
#include <cstdint>
#include <stdexcept>
#include <string>

namespace tarvello::a2a {

class A2ARpcError : public std::runtime_error {
 public:
  A2ARpcError(std::int32_t code, const std::string& message) : std::runtime_error(message), code_(code) {}
  std::int32_t code() const noexcept { return code_; }

 private:
  std::int32_t code_;
};

}  // namespace tarvello::a2a
