#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sdk/core/message.h"

namespace tarvello::llm {

// Per provider loop (keyed by the engine), its message history and progress.
template <class Message>
class BasicProviderLoopHistory {
 public:
  struct Entry {
    std::vector<Message> messages;
    std::uint64_t turns = 0;
    bool client_calls_ready = false;
  };

  void put(const std::string& key, Entry entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_[key] = std::move(entry);
  }
  std::optional<Entry> find(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  // Ordered by key byte value.
  std::map<std::string, Entry> snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

// Provider loops of one run, over the provider SDK's typed message.
class ProviderLoopHistory : public BasicProviderLoopHistory<ovra::Message> {};

}  // namespace tarvello::llm
