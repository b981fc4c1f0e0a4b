#pragma once
// SHA-256 computed here, with no library state behind it: engine threads
// still saving while the process exits may hash after the C library has run
// its exit-time cleanups (a crypto library's among them). Uses the CPU's
// SHA instructions where it has them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarvello::canonical {

class Sha256 {
 public:
  static constexpr std::size_t kSize = 32;
  Sha256() noexcept;
  void update(std::string_view bytes) noexcept;
  std::array<std::uint8_t, kSize> finish() noexcept;

 private:
  std::uint32_t state_[8];
  std::uint8_t block_[64];
  std::size_t filled_ = 0;
  std::uint64_t total_ = 0;
};

namespace detail {
// The blocks through the portable rounds, whatever the CPU has (so a test can
// hold the two ways to each other).
void sha256_portable_blocks(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks) noexcept;
void sha256_blocks(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks) noexcept;
}  // namespace detail

}  // namespace tarvello::canonical
