#pragma once
// The one SHA-256 of the SDK and the engine, and its HMAC: OpenSSL's, which
// uses the CPU's SHA or vector instructions where it has them. It needs OpenSSL's library
// state, so a process whose threads may still hash while it exits keeps that
// state alive until the end (the extension initialises OpenSSL without its
// exit-time cleanup).
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include <openssl/types.h>

namespace ovra {

inline constexpr std::size_t kSha256Size = 32;
using Sha256Digest = std::array<std::uint8_t, kSha256Size>;

// SHA-256 over bytes fed in parts. Throws std::bad_alloc when OpenSSL cannot
// allocate its state, std::runtime_error when the digest is not available.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The digest of everything fed so far; feed nothing after.
  Sha256Digest finish();

 private:
  EVP_MD_CTX* ctx_;
};

// The digest of the parts one after another, as if joined.
Sha256Digest sha256(std::initializer_list<std::string_view> parts);

// HMAC-SHA-256 (RFC 2104) of message under key. Throws as Sha256 does.
Sha256Digest hmac_sha256(std::string_view key, std::string_view message);

}  // namespace ovra
