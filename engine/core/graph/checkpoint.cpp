#include "engine/core/graph/checkpoint.h"

#include <chrono>
#include <cstdint>
#include <random>

namespace tarvello::graph {

std::string Checkpoint::generate_id() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  const std::uint64_t random = rng();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(32, '0');
  for (int i = 0; i < 16; ++i) {
    id[15 - i] = kHex[(ns >> (4 * i)) & 0xf];
    id[31 - i] = kHex[(random >> (4 * i)) & 0xf];
  }
  return id;
}

}  // namespace tarvello::graph
