#include "engine/core/graph/checkpoint.h"

#include <chrono>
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
