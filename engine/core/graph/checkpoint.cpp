#include "engine/core/graph/checkpoint.h"

#include <array>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <random>

namespace tarvello::graph {

json CheckpointMetadata::to_json() const {
  if (!is_step()) return other_;
  json tasks = json::array();
  auto& items = tasks.get_ref<json::array_t&>();
  items.reserve(task_nodes_.size());
  for (const auto& node : task_nodes_) {
    json task = json::object();
    auto& members = object_members(task);
    members.reserve(2);
    members.emplace_back("node", node);
    members.emplace_back("id", std::string());
    items.push_back(std::move(task));
  }
  json out = json::object();
  auto& members = object_members(out);
  members.reserve(4);
  members.emplace_back("step", step_);
  members.emplace_back("run_id", *run_id_);
  if (!source_.empty()) members.emplace_back("source", source_);
  members.emplace_back("tasks", std::move(tasks));
  return out;
}

namespace {

// The two hex digits of every byte, so that an id is written a byte at a time.
constexpr auto kHexPairs = [] {
  constexpr char kHex[] = "0123456789abcdef";
  std::array<char, 512> pairs{};
  for (std::size_t b = 0; b < 256; ++b) {
    pairs[2 * b] = kHex[b >> 4];
    pairs[2 * b + 1] = kHex[b & 0xf];
  }
  return pairs;
}();

// Writes v as 16 hex digits, most significant first.
void write_hex(char* out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) std::memcpy(out + 2 * i, &kHexPairs[2 * (v & 0xff)], 2);
}

// The per-thread generator of the ids' random half: splitmix64, seeded once
// per thread from the system's random source. Plain data, so that a thread
// reaches it without a guard for its construction.
struct IdRandom {
  std::uint64_t state = 0;
  bool seeded = false;
};
thread_local IdRandom id_random;

std::uint64_t next_random() {
  IdRandom& r = id_random;
  if (!r.seeded) {
    std::random_device device;
    r.state = (static_cast<std::uint64_t>(device()) << 32) ^ device();
    r.seeded = true;
  }
  std::uint64_t z = (r.state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

std::int64_t Checkpoint::generate_id_into(std::string& id) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  char digits[32];
  write_hex(digits, static_cast<std::uint64_t>(ns));
  write_hex(digits + 16, next_random());
  id.assign(digits, sizeof digits);
  return ns;
}

std::string Checkpoint::generate_id() {
  std::string id;
  generate_id_into(id);
  return id;
}

}  // namespace tarvello::graph
