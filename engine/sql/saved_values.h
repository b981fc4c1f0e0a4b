#pragma once
// How a SQL store keeps channel values: their column text, the digest that
// names them, and the store's memory of the values it saved or loaded, so
// that an unchanged channel is neither dumped, hashed nor parsed again.
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "engine/core/base/json.h"
#include "sdk/core/fork.h"

namespace tarvello::sql {

// A value's column text: its JSON text, or (for a value holding NaN or an
// infinity, which JSON text cannot hold) a marked hex form of its CBOR.
std::string column_text(const json& value);
// Reads a column written by column_text (or plain JSON text); `what` names
// the column in the error a malformed one gives.
json parse_column(const std::optional<std::string>& column, const char* what);
// A stored channel value; a large one is parsed into an arena of its own,
// which the committed value then owns.
json parse_value(const std::optional<std::string>& column);
// Channel values are addressed by the SHA-256 of their channel name and
// column text, so an unchanged channel is stored once per thread.
std::string digest_of(const std::string& channel, const std::string& text);
const std::string& text_of(const std::optional<std::string>& column);

class SavedValues {
 public:
  // The digest (and, for a small value, the column text) of a committed
  // value saved or loaded before under a channel.
  struct Known {
    std::weak_ptr<const json> value;
    std::string channel;
    std::string digest;
    std::shared_ptr<const std::string> text;  // null for a large value
  };
  std::optional<Known> known(const std::shared_ptr<const json>& value, const std::string& channel);
  void remember(const std::shared_ptr<const json>& value, const std::string& channel, const std::string& digest,
                const std::string& text);

  // Moves each of `digests` whose parsed value is held into `into`.
  void take_parsed(std::set<std::string>& digests, std::unordered_map<std::string, std::shared_ptr<const json>>& into);
  // Holds a value parsed from `bytes` of column text under its digest.
  void keep_parsed(const std::string& digest, const std::shared_ptr<const json>& value, std::size_t bytes);

 private:
  struct Memory {
    // Parsed channel values by digest. A digest names its content for good,
    // so a held value is never stale; the cache is dropped whole past its
    // size.
    std::mutex parsed_mutex;
    std::unordered_map<std::string, std::shared_ptr<const json>> parsed;
    std::size_t parsed_bytes = 0;

    // What is known of committed values, by the value's address (checked
    // against its owner, so an address used again by a later value is no
    // match). A committed value never changes, so an unchanged channel is
    // neither written out nor hashed again. Entries of values gone are swept
    // when the map has doubled.
    std::mutex known_mutex;
    std::unordered_map<const json*, Known> known;
    std::size_t sweep_at = 1024;
  };
  // Each process's own: a forked child starts with none, never with a lock
  // a parent thread saving at the fork held (nor a map it was changing).
  ovra::fork::PerProcess<Memory> memory_;
};

}  // namespace tarvello::sql
