#include "engine/core/graph/checkpoint.h"

#include <chrono>
#include <cstdio>
#include <random>

namespace tarvello::graph {

std::string Checkpoint::generate_id() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  char text[33];
  std::snprintf(text, sizeof text, "%016llx%016llx", ns, static_cast<unsigned long long>(rng()));
  return std::string(text, 32);
}

}  // namespace tarvello::graph
