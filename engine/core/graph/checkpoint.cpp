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
    auto& members = static_cast<json::object_t::Container&>(task.get_ref<json::object_t&>());
    members.reserve(2);
    members.emplace_back("node", node);
    members.emplace_back("id", std::string());
    items.push_back(std::move(task));
  }
  json out = json::object();
  auto& members = static_cast<json::object_t::Container&>(out.get_ref<json::object_t&>());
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

}  // namespace

std::string Checkpoint::generate_id() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  const std::uint64_t random = rng();
  std::string id(32, '0');
  write_hex(id.data(), ns);
  write_hex(id.data() + 16, random);
  return id;
}

}  // namespace tarvello::graph
