#include "sdk/core/sha256.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <new>
#include <stdexcept>

namespace ovra {
namespace {

// Fetched once: an implicit fetch at every digest looks the algorithm up again
// (under OpenSSL's locks). Never freed: threads may hash up to the process's end.
const EVP_MD* sha256_md() {
  static const EVP_MD* md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched ? fetched : EVP_sha256();
  }();
  return md;
}

[[noreturn]] void failed() { throw std::runtime_error("SHA-256 failed (OpenSSL)"); }

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) throw std::bad_alloc();
  if (EVP_DigestInit_ex(ctx_, sha256_md(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx_);
    failed();
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(std::string_view bytes) {
  if (bytes.empty()) return;  // an empty view may hold no pointer at all
  if (EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1) failed();
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx_, out.data(), &n) != 1 || n != out.size()) failed();
  return out;
}

Sha256Digest sha256(std::initializer_list<std::string_view> parts) {
  Sha256 hash;
  for (std::string_view part : parts) hash.update(part);
  return hash.finish();
}

Sha256Digest hmac_sha256(std::string_view key, std::string_view message) {
  Sha256Digest out{};
  unsigned int n = 0;
  // An empty view may hold no pointer at all; HMAC wants one.
  static const unsigned char kNothing = 0;
  const void* key_bytes = key.empty() ? &kNothing : static_cast<const void*>(key.data());
  const auto* bytes = message.empty() ? &kNothing : reinterpret_cast<const unsigned char*>(message.data());
  if (!HMAC(sha256_md(), key_bytes, static_cast<int>(key.size()), bytes, message.size(), out.data(), &n) ||
      n != out.size())
    failed();
  return out;
}

}  // namespace ovra
