#pragma once
// The compact form in which the in-memory checkpoint store keeps checkpoints.
//
// A thread's checkpoints are records in save order, each one run of bytes in
// the thread's blocks. A record keeps what a checkpoint of a run's step holds
// in few bytes: ids as 16 bytes when they are 32 lowercase hex digits (as
// generated ids are), node names and lists of them interned once per store,
// the run id shared, numbers as varints, and the channel values as the
// channels that changed since the thread's record before, small scalars and
// strings written into the record itself (a value that only a checkpoint
// holds then costs its bytes, not a shared holder). Every kKeyEvery-th
// record, and any record whose channels differ, names for every channel the
// record holding its value. What does not fit that form travels whole in the
// record's extras.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/core/graph/channel_values.h"
#include "engine/core/graph/checkpoint.h"

namespace tarvello::graph::checkpoint_codec {

struct Id128 {
  std::uint64_t hi = 0, lo = 0;
  bool operator==(const Id128& o) const noexcept { return hi == o.hi && lo == o.lo; }
};

inline std::size_t hash_of(const Id128& id) noexcept {
  std::uint64_t h = (id.lo ^ (id.hi * 0x9e3779b97f4a7c15ULL)) * 0xff51afd7ed558ccdULL;
  return static_cast<std::size_t>(h ^ (h >> 32));
}

// The binary form of a 32-digit lowercase hex id; nullopt for any other text.
inline std::optional<Id128> id_of(const std::string& text) {
  static constexpr auto kDigits = [] {
    std::array<std::int8_t, 256> digits{};
    digits.fill(-1);
    for (int i = 0; i < 10; ++i) digits['0' + i] = static_cast<std::int8_t>(i);
    for (int i = 0; i < 6; ++i) digits['a' + i] = static_cast<std::int8_t>(10 + i);
    return digits;
  }();
  if (text.size() != 32) return std::nullopt;
  Id128 id;
  std::int8_t seen = 0;  // any digit refused leaves its sign bit here
  for (int i = 0; i < 16; ++i) {
    const std::int8_t hi = kDigits[static_cast<unsigned char>(text[i])];
    const std::int8_t lo = kDigits[static_cast<unsigned char>(text[16 + i])];
    seen |= hi | lo;
    id.hi = (id.hi << 4) | static_cast<std::uint64_t>(hi & 0xf);
    id.lo = (id.lo << 4) | static_cast<std::uint64_t>(lo & 0xf);
  }
  if (seen < 0) return std::nullopt;
  return id;
}

// The id's text again.
std::string text_of(const Id128& id);

inline constexpr std::uint32_t kKeyEvery = 16;
inline constexpr std::uint32_t kNone = 0xffffffffu;
// Strings up to this many bytes are written into the record; longer ones, and
// arrays and objects, stay shared.
inline constexpr std::size_t kInlineBytes = 256;

// Record flags.
inline constexpr std::uint16_t kIdInExtras = 1;       // the id is no 32-digit hex text
inline constexpr std::uint16_t kNoParent = 2;         // parent_id is empty
inline constexpr std::uint16_t kParentInExtras = 4;   // parent_id is not the id of the thread's record before
inline constexpr std::uint16_t kValuesInExtras = 8;   // values and versions kept whole
inline constexpr std::uint16_t kStepMetadata = 16;    // the typed metadata of a step, tasks = next nodes
inline constexpr std::uint16_t kOtherMetadata = 32;   // metadata kept whole
inline constexpr std::uint16_t kNamesInExtras = 64;   // a node name holds a NUL
inline constexpr std::uint16_t kPhaseInExtras = 128;  // a phase number beyond one byte
inline constexpr std::uint16_t kInputSource = 256;    // the step metadata names "input" as its source
inline constexpr std::uint16_t kExtras = 512;         // the record has extras
inline constexpr std::uint16_t kKey = 1024;           // the record names where every channel's value is

// How a channel value is written in a record.
enum Tag : std::uint8_t {
  kShared = 0,  // then the number of a value in the thread's shared values
  kNoValue,     // a null pointer
  kNull,
  kFalse,
  kTrue,
  kInteger,   // zigzag varint
  kUnsigned,  // varint
  kFloat,     // 8 bytes
  kString,    // varint length, bytes
};

inline std::uint64_t zigzag(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
inline std::int64_t unzigzag(std::uint64_t v) {
  return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
}

// Reads a record's fields in the order they were written.
struct Reader {
  const std::uint8_t* p;
  std::uint8_t u8() { return *p++; }
  std::uint16_t u16() {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    p += 2;
    return v;
  }
  std::uint64_t u64() {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    p += 8;
    return v;
  }
  std::uint64_t varint() {
    std::uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      const std::uint8_t b = *p++;
      v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return v;
    }
  }
  std::uint32_t u32() { return static_cast<std::uint32_t>(varint()); }
  // Past one written value.
  void skip_value() {
    switch (u8()) {
      case kShared:
      case kInteger:
      case kUnsigned: varint(); break;
      case kFloat: p += 8; break;
      case kString: p += varint(); break;
      default: break;
    }
  }
};

inline std::uint16_t flags_of(const std::uint8_t* record) {
  std::uint16_t v;
  std::memcpy(&v, record, 2);
  return v;
}
// The binary id of a record without kIdInExtras.
inline Id128 id_in(const std::uint8_t* record) {
  Reader r{record + 2};
  Id128 id;
  id.hi = r.u64();
  id.lo = r.u64();
  return id;
}

// A record's fields, as read from its bytes: the flags, the binary id, the
// key's number, the entries (their count, then channel, version and value of
// each), then step, timestamp, schema version, phase, node lists, run id and
// extras, each only where the flags say the record has it.
struct Header {
  std::uint16_t flags = 0;
  Id128 id;
  std::int64_t step = 0, timestamp = 0;
  std::uint32_t schema_version = 0;
  std::uint8_t phase = 0;
  std::uint32_t current = kNone, next = kNone, run_id = kNone, extras = kNone, key = kNone;

  explicit Header(const std::uint8_t* record) {
    Reader r{record};
    flags = r.u16();
    if (!(flags & kIdInExtras)) {
      id.hi = r.u64();
      id.lo = r.u64();
    }
    if (flags & kKey) key = r.u32();
    if (!(flags & kValuesInExtras)) {
      for (std::uint64_t n = r.varint(); n > 0; --n) {
        r.varint();
        r.varint();
        r.skip_value();
      }
    }
    step = unzigzag(r.varint());
    timestamp = unzigzag(r.varint());
    schema_version = r.u32();
    if (!(flags & kPhaseInExtras)) phase = r.u8();
    if (!(flags & kNamesInExtras)) {
      current = r.u32();
      next = r.u32();
    }
    if (flags & kStepMetadata) run_id = r.u32();
    if (flags & kExtras) extras = r.u32();
  }
};

struct Extras {
  std::string id, parent_id, thread_id, current_node;
  std::vector<std::string> next_nodes;
  bool other_thread = false;
  CheckpointPhase phase = CheckpointPhase::Completed;
  ChannelValues values;
  ChannelVersions versions;
  CheckpointMetadata metadata;
  std::map<std::string, std::set<std::string>> barrier_state;
  std::shared_ptr<const TypedCheckpointData> typed_channels, typed_outcomes;
};

// One thread's records, and what writing its next record needs to know.
struct ThreadRecords {
  std::string id;
  // Each record's first byte; records sit in blocks, one after another.
  std::vector<const std::uint8_t*> records;
  std::vector<std::unique_ptr<std::uint8_t[]>> blocks;
  std::uint8_t* free_at = nullptr;
  std::size_t free_bytes = 0;
  std::vector<ChannelValues::Value> shared;  // values records keep shared, by number
  std::vector<std::unique_ptr<Extras>> extras;
  // Per key record: the channels, and for each the record that wrote its
  // value and version last.
  struct Key {
    ChannelValues::Names names;
    std::vector<std::uint32_t> from;
  };
  std::vector<Key> keys;
  // The channels after the last record, to find what the next one changed.
  ChannelValues::Names tip_names;
  std::vector<ChannelValues::Value> tip_values;
  std::vector<std::uint64_t> tip_versions;
  std::vector<std::uint32_t> tip_from;
  std::uint32_t since_key = 0;
  std::string last_id;  // of the last record, as given
  // The run ids its records name, each kept once; indexed by run_id_of once
  // there are more than a few.
  std::unordered_map<const std::string*, std::uint32_t> run_id_of;
  std::vector<CheckpointMetadata::RunId> run_ids;

  std::uint32_t intern(const CheckpointMetadata::RunId& run_id) {
    // A run's checkpoints follow one another; a thread of a few runs needs no
    // index.
    constexpr std::size_t kScan = 8;
    const auto count = static_cast<std::uint32_t>(run_ids.size());
    if (count && run_ids.back() == run_id) return count - 1;
    if (run_id_of.empty()) {
      if (count < kScan) {
        for (std::uint32_t i = 0; i < count; ++i)
          if (run_ids[i] == run_id) return i;
        run_ids.push_back(run_id);
        return count;
      }
      for (std::uint32_t i = 0; i < count; ++i) run_id_of.emplace(run_ids[i].get(), i);
    }
    auto [it, added] = run_id_of.try_emplace(run_id.get(), count);
    if (added) run_ids.push_back(run_id);
    return it->second;
  }
  // Copies the record's bytes into the blocks.
  void add(const std::string& bytes);
  // Forgets every record; the thread's id stays.
  void clear();
  const Extras* extras_of(const Header& h) const { return h.extras == kNone ? nullptr : extras[h.extras].get(); }
  // The id of record i, as it was given.
  std::string id_text(std::size_t i) const;
  // The value written at `at` (its tag), made a shared value again.
  ChannelValues::Value value_at(const std::uint8_t* at) const;
};

// Node names and lists of them, each kept once for all of a store's threads:
// list k is the bytes list_bytes_[list_start_[k], list_start_[k + 1]), every
// name followed by a NUL.
class NameLists {
 public:
  NameLists();
  // The number of the list; kNone for a name holding a NUL (kept in the
  // record's extras instead).
  std::uint32_t intern(const std::string* names, std::size_t count);
  std::string_view list(std::uint32_t k) const;
  std::vector<std::string> names_of(std::uint32_t k) const;

 private:
  void grow();

  std::string list_bytes_;
  std::vector<std::uint32_t> list_start_;
  std::vector<std::uint32_t> list_slots_;  // open addressing: list number + 1, 0 when free
  std::uint32_t last_list_ = kNone;
  std::string key_scratch_;  // reused while interning a list
};

// Writes checkpoints as records of their threads and makes them whole again.
// Not thread-safe: its store guards it.
class RecordCodec {
 public:
  // The checkpoint as a record appended to the thread; `binary` is id_of(c.id).
  void append(ThreadRecords& t, Checkpoint&& c, std::optional<Id128> binary);
  // Checkpoints [from, to) of the thread, oldest first.
  std::vector<Checkpoint> decode(const ThreadRecords& t, std::size_t from, std::size_t to) const;

 private:
  void fill(const ThreadRecords& t, std::size_t i, const Header& h, Checkpoint& c) const;

  NameLists names_;
  std::string scratch_;  // reused while writing a record
};

}  // namespace tarvello::graph::checkpoint_codec
