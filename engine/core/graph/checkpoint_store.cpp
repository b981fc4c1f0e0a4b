#include "engine/core/graph/checkpoint_store.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string_view>

namespace tarvello::graph {
namespace {

[[noreturn]] void unsupported(const char* operation) {
  throw std::logic_error(std::string("CheckpointStore::") + operation +
                         " is not implemented by this store; use a concrete store such as "
                         "InMemoryCheckpointStore");
}

}  // namespace

void CheckpointStore::save(const Checkpoint&) { unsupported("save"); }
std::optional<Checkpoint> CheckpointStore::load_latest(const std::string&) { unsupported("load_latest"); }
std::optional<Checkpoint> CheckpointStore::load_by_id(const std::string&) { unsupported("load_by_id"); }
std::vector<Checkpoint> CheckpointStore::list(const std::string&, std::int32_t) { unsupported("list"); }
void CheckpointStore::delete_thread(const std::string&) { unsupported("delete_thread"); }
void CheckpointStore::put_writes(const std::string&, const std::string&, const PendingWrite&) {
  unsupported("put_writes");
}
std::vector<PendingWrite> CheckpointStore::get_writes(const std::string&, const std::string&) {
  unsupported("get_writes");
}
void CheckpointStore::clear_writes(const std::string&, const std::string&) { unsupported("clear_writes"); }
bool CheckpointStore::requires_managed_budget(const std::string&) {
  throw std::logic_error("CheckpointStore::requires_managed_budget: this store has no managed-budget support");
}

asio::awaitable<void> CheckpointStore::save_async(const Checkpoint& checkpoint) {
  save(checkpoint);
  co_return;
}
asio::awaitable<std::optional<Checkpoint>> CheckpointStore::load_latest_async(const std::string& thread_id) {
  co_return load_latest(thread_id);
}
asio::awaitable<std::optional<Checkpoint>> CheckpointStore::load_by_id_async(const std::string& checkpoint_id) {
  co_return load_by_id(checkpoint_id);
}
asio::awaitable<std::vector<Checkpoint>> CheckpointStore::list_async(const std::string& thread_id, std::int32_t limit) {
  co_return list(thread_id, limit);
}
asio::awaitable<void> CheckpointStore::delete_thread_async(const std::string& thread_id) {
  delete_thread(thread_id);
  co_return;
}
asio::awaitable<void> CheckpointStore::put_writes_async(const std::string& thread_id,
                                                        const std::string& parent_checkpoint_id,
                                                        const PendingWrite& write) {
  put_writes(thread_id, parent_checkpoint_id, write);
  co_return;
}
asio::awaitable<std::vector<PendingWrite>> CheckpointStore::get_writes_async(const std::string& thread_id,
                                                                             const std::string& parent_checkpoint_id) {
  co_return get_writes(thread_id, parent_checkpoint_id);
}
asio::awaitable<void> CheckpointStore::clear_writes_async(const std::string& thread_id,
                                                          const std::string& parent_checkpoint_id) {
  clear_writes(thread_id, parent_checkpoint_id);
  co_return;
}
asio::awaitable<bool> CheckpointStore::requires_managed_budget_async(std::string thread_id) {
  co_return requires_managed_budget(thread_id);
}

namespace {

[[noreturn]] void no_managed_budget(const char* operation) {
  throw std::logic_error(std::string("CheckpointStore::") + operation +
                         ": this store has no managed-budget support (check supports_managed_budget() first)");
}

}  // namespace

CheckpointStore::Lease CheckpointStore::acquire_managed_budget_lease(const ManagedBudgetLeaseScope&, const std::string&,
                                                                     const std::string&) {
  no_managed_budget("acquire_managed_budget_lease");
}
asio::awaitable<CheckpointStore::Lease> CheckpointStore::acquire_managed_budget_lease_async(
    ManagedBudgetLeaseScope scope, std::string run_id, std::string owner_scope) {
  co_return acquire_managed_budget_lease(scope, run_id, owner_scope);
}
ManagedBudgetEffectReceipt CheckpointStore::begin_managed_budget_effect(const Lease&, const std::string&, std::uint64_t,
                                                                        const std::string&) {
  no_managed_budget("begin_managed_budget_effect");
}
asio::awaitable<ManagedBudgetEffectReceipt> CheckpointStore::begin_managed_budget_effect_async(Lease lease,
                                                                                               std::string effect_key,
                                                                                               std::uint64_t tokens,
                                                                                               std::string provider) {
  co_return begin_managed_budget_effect(lease, effect_key, tokens, provider);
}
void CheckpointStore::settle_managed_budget_effect(const Lease&, const ManagedBudgetEffectReceipt&, ProviderOutcome,
                                                   const AuthoritySnapshot&) {
  no_managed_budget("settle_managed_budget_effect");
}
asio::awaitable<void> CheckpointStore::settle_managed_budget_effect_async(Lease lease,
                                                                          ManagedBudgetEffectReceipt receipt,
                                                                          ProviderOutcome outcome,
                                                                          AuthoritySnapshot authority) {
  settle_managed_budget_effect(lease, receipt, std::move(outcome), authority);
  co_return;
}
void CheckpointStore::publish_managed_budget_checkpoint(const Lease&, const Checkpoint&) {
  no_managed_budget("publish_managed_budget_checkpoint");
}
asio::awaitable<void> CheckpointStore::publish_managed_budget_checkpoint_async(Lease lease, Checkpoint checkpoint) {
  publish_managed_budget_checkpoint(lease, checkpoint);
  co_return;
}
void CheckpointStore::release_managed_budget_lease(const Lease&) { no_managed_budget("release_managed_budget_lease"); }
asio::awaitable<void> CheckpointStore::release_managed_budget_lease_async(Lease lease) {
  release_managed_budget_lease(lease);
  co_return;
}
void CheckpointStore::publish_managed_budget_fork(const Checkpoint&, const Checkpoint&) {
  no_managed_budget("publish_managed_budget_fork");
}
asio::awaitable<void> CheckpointStore::publish_managed_budget_fork_async(Checkpoint source, Checkpoint fork) {
  publish_managed_budget_fork(source, fork);
  co_return;
}

// --- what every store keeps whole ----------------------------------------------

bool has_nul(const std::string& text) noexcept { return std::memchr(text.data(), 0, text.size()) != nullptr; }

void check_checkpoint_text(const char* field, const std::string& value) {
  if (has_nul(value))
    throw std::invalid_argument(std::string("checkpoint store: ") + field +
                                " holds a NUL character, which a checkpoint store cannot keep whole");
}

void check_checkpoint_key(const char* field, const std::string& value) {
  check_checkpoint_text(field, value);
  if (value.size() > kMaxCheckpointKeyBytes)
    throw std::invalid_argument(std::string("checkpoint store: ") + field + " is " + std::to_string(value.size()) +
                                " bytes long; checkpoint stores keep ids and thread ids of at most " +
                                std::to_string(kMaxCheckpointKeyBytes) + " bytes");
}

void check_checkpoint(const Checkpoint& c) {
  check_checkpoint_key("Checkpoint.id", c.id);
  check_checkpoint_key("Checkpoint.thread_id", c.thread_id);
  check_checkpoint_text("Checkpoint.parent_id", c.parent_id);
  check_checkpoint_text("Checkpoint.current_node", c.current_node);
  const auto phase = static_cast<std::int32_t>(c.interrupt_phase);
  if (phase < static_cast<std::int32_t>(CheckpointPhase::Before) ||
      phase > static_cast<std::int32_t>(CheckpointPhase::Updated))
    throw std::invalid_argument("checkpoint store: Checkpoint.interrupt_phase " + std::to_string(phase) +
                                " is no CheckpointPhase");
  if (c.channel_values.is_object())
    for (std::size_t i = 0; i < c.channel_values.size(); ++i)
      check_checkpoint_text("a channel name of Checkpoint.channel_values", c.channel_values.name(i));
}

void check_pending_write(const std::string& thread_id, const std::string& parent_checkpoint_id,
                         const PendingWrite& w) {
  check_checkpoint_key("thread_id", thread_id);
  check_checkpoint_key("parent_checkpoint_id", parent_checkpoint_id);
  check_checkpoint_text("PendingWrite.task_id", w.task_id);
  check_checkpoint_text("PendingWrite.task_path", w.task_path);
  check_checkpoint_text("PendingWrite.node_name", w.node_name);
}

// --- InMemoryCheckpointStore ------------------------------------------------------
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

namespace {

struct Id128 {
  std::uint64_t hi = 0, lo = 0;
  bool operator==(const Id128& o) const noexcept { return hi == o.hi && lo == o.lo; }
};

std::size_t hash_of(const Id128& id) noexcept {
  std::uint64_t h = (id.lo ^ (id.hi * 0x9e3779b97f4a7c15ULL)) * 0xff51afd7ed558ccdULL;
  return static_cast<std::size_t>(h ^ (h >> 32));
}

std::optional<Id128> id_of(const std::string& text) {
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

std::string text_of(const Id128& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(32, '0');
  for (int i = 0; i < 16; ++i) {
    out[15 - i] = kHex[(id.hi >> (4 * i)) & 0xf];
    out[31 - i] = kHex[(id.lo >> (4 * i)) & 0xf];
  }
  return out;
}

constexpr std::uint32_t kKeyEvery = 16;
constexpr std::uint32_t kNone = 0xffffffffu;
// Strings up to this many bytes are written into the record; longer ones, and
// arrays and objects, stay shared.
constexpr std::size_t kInlineBytes = 256;

// Record flags.
constexpr std::uint16_t kIdInExtras = 1;      // the id is no 32-digit hex text
constexpr std::uint16_t kNoParent = 2;        // parent_id is empty
constexpr std::uint16_t kParentInExtras = 4;  // parent_id is not the id of the thread's record before
constexpr std::uint16_t kValuesInExtras = 8;  // values and versions kept whole
constexpr std::uint16_t kStepMetadata = 16;   // the typed metadata of a step, tasks = next nodes
constexpr std::uint16_t kOtherMetadata = 32;  // metadata kept whole
constexpr std::uint16_t kNamesInExtras = 64;  // a node name holds a NUL
constexpr std::uint16_t kPhaseInExtras = 128;  // a phase number beyond one byte
constexpr std::uint16_t kInputSource = 256;    // the step metadata names "input" as its source
constexpr std::uint16_t kExtras = 512;         // the record has extras
constexpr std::uint16_t kKey = 1024;           // the record names where every channel's value is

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

std::uint64_t zigzag(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
std::int64_t unzigzag(std::uint64_t v) { return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1); }

// A few fields encoded on the stack, then appended at once.
struct Bytes {
  char b[96];
  std::size_t n = 0;
  void byte(std::uint8_t v) { b[n++] = static_cast<char>(v); }
  void varint(std::uint64_t v) {
    while (v >= 0x80) {
      b[n++] = static_cast<char>((v & 0x7f) | 0x80);
      v >>= 7;
    }
    b[n++] = static_cast<char>(v);
  }
  void u64(std::uint64_t v) {
    std::memcpy(b + n, &v, 8);
    n += 8;
  }
  void u16(std::uint16_t v) {
    std::memcpy(b + n, &v, 2);
    n += 2;
  }
  void to(std::string& out) const { out.append(b, n); }
};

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
      case kUnsigned:
        varint();
        break;
      case kFloat:
        p += 8;
        break;
      case kString:
        p += varint();
        break;
      default:
        break;
    }
  }
};

std::uint16_t flags_of(const std::uint8_t* record) {
  std::uint16_t v;
  std::memcpy(&v, record, 2);
  return v;
}
// The binary id of a record without kIdInExtras.
Id128 id_in(const std::uint8_t* record) {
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

// Where a record's entries begin (the key's number before them when it is a key).
Reader entries_of(const std::uint8_t* record, std::uint16_t flags) {
  return Reader{record + ((flags & kIdInExtras) ? 2 : 18)};
}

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

// Where a channel's value and version are while reading: the written value
// (its tag) inside some record.
struct Source {
  const std::uint8_t* value = nullptr;
  std::uint64_t version = 0;
};

bool same_names(const ChannelValues::Names& a, const ChannelValues::Names& b) {
  return a == b || (a && b && *a == *b);
}

}  // namespace

struct InMemoryCheckpointStore::Records {
  struct Thread {
    std::string id;
    std::uint32_t number = 0;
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
    // The run ids its records name, each kept once.
    std::unordered_map<const std::string*, std::uint32_t> run_id_of;
    std::vector<CheckpointMetadata::RunId> run_ids;

    std::uint32_t intern(const CheckpointMetadata::RunId& run_id) {
      auto [it, added] = run_id_of.try_emplace(run_id.get(), static_cast<std::uint32_t>(run_ids.size()));
      if (added) run_ids.push_back(run_id);
      return it->second;
    }
    // Copies the record's bytes into the blocks. Blocks grow with the thread,
    // so a short thread holds little and a long one few blocks.
    void add(const std::string& bytes) {
      if (bytes.size() > free_bytes) {
        const std::size_t grown = std::size_t{256} << std::min<std::size_t>(blocks.size(), 4);
        const std::size_t size = std::max(grown, bytes.size());
        blocks.push_back(std::unique_ptr<std::uint8_t[]>(new std::uint8_t[size]));
        free_at = blocks.back().get();
        free_bytes = size;
      }
      std::memcpy(free_at, bytes.data(), bytes.size());
      records.push_back(free_at);
      free_at += bytes.size();
      free_bytes -= bytes.size();
    }
    const Extras* extras_of(const Header& h) const { return h.extras == kNone ? nullptr : extras[h.extras].get(); }
    std::string id_text(std::size_t i) const {
      if (!(flags_of(records[i]) & kIdInExtras)) return text_of(id_in(records[i]));
      return extras[Header(records[i]).extras]->id;
    }
    // The value written at `at` (its tag), made a shared value again.
    ChannelValues::Value value_at(const std::uint8_t* at) const {
      Reader r{at};
      switch (r.u8()) {
        case kShared:
          return shared[r.varint()];
        case kNoValue:
          return nullptr;
        case kNull:
          return std::make_shared<const json>(nullptr);
        case kFalse:
          return std::make_shared<const json>(false);
        case kTrue:
          return std::make_shared<const json>(true);
        case kInteger:
          return std::make_shared<const json>(unzigzag(r.varint()));
        case kUnsigned:
          return std::make_shared<const json>(r.varint());
        case kFloat: {
          const std::uint64_t bits = r.u64();
          double d;
          std::memcpy(&d, &bits, 8);
          return std::make_shared<const json>(d);
        }
        default: {
          const std::size_t n = r.varint();
          return std::make_shared<const json>(std::string(reinterpret_cast<const char*>(r.p), n));
        }
      }
    }
  };

  std::unordered_map<std::string, std::unique_ptr<Thread>> threads;
  std::vector<Thread*> numbered;  // by number; null once deleted
  std::vector<std::uint32_t> free_numbers;  // of deleted threads, for new ones
  Thread* last_thread = nullptr;            // the thread saved to last
  // Records with binary ids, by id: open addressing, each slot (thread
  // number + 1) << 32 | record index, 0 when free; the id is read from the record.
  std::vector<std::uint64_t> id_slots;
  std::size_t id_count = 0;
  std::unordered_map<std::string, std::pair<std::uint32_t, std::uint32_t>> by_text;  // other ids: thread, index
  // Node names and lists of them, each kept once: list k is the bytes
  // list_bytes[list_start[k], list_start[k + 1]), every name followed by a NUL.
  std::string list_bytes;
  std::vector<std::uint32_t> list_start;
  std::vector<std::uint32_t> list_slots;  // open addressing: list number + 1, 0 when free
  std::uint32_t last_list = kNone;
  std::string scratch, key_scratch;  // reused while encoding a record and a list of names

  std::string_view list(std::uint32_t k) const {
    const std::size_t end = k + 1 < list_start.size() ? list_start[k + 1] : list_bytes.size();
    return std::string_view(list_bytes).substr(list_start[k], end - list_start[k]);
  }
  void grow_lists() {
    std::vector<std::uint32_t> slots(list_slots.empty() ? 32 : list_slots.size() * 2, 0);
    const std::size_t mask = slots.size() - 1;
    for (std::uint32_t k = 0; k < list_start.size(); ++k) {
      std::size_t at = std::hash<std::string_view>{}(list(k)) & mask;
      while (slots[at]) at = (at + 1) & mask;
      slots[at] = k + 1;
    }
    list_slots = std::move(slots);
  }

  // kNone for a name holding a NUL (kept in the record's extras instead).
  std::uint32_t intern(const std::string* names, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
      if (std::memchr(names[i].data(), 0, names[i].size())) return kNone;
    // A step's current node is most often the list interned just before (the
    // next nodes of the step before).
    if (last_list != kNone) {
      std::string_view last = list(last_list);
      std::size_t i = 0;
      for (; i < count; ++i) {
        const std::string& name = names[i];
        if (last.size() <= name.size() || last[name.size()] != '\0' || last.compare(0, name.size(), name) != 0) break;
        last.remove_prefix(name.size() + 1);
      }
      if (i == count && last.empty()) return last_list;
    }
    std::string& key = key_scratch;
    key.clear();
    for (std::size_t i = 0; i < count; ++i) key.append(names[i]).push_back('\0');
    if ((list_start.size() + 1) * 2 > list_slots.size()) grow_lists();
    const std::size_t mask = list_slots.size() - 1;
    std::size_t at = std::hash<std::string_view>{}(key) & mask;
    for (; list_slots[at]; at = (at + 1) & mask)
      if (list(list_slots[at] - 1) == key) return last_list = list_slots[at] - 1;
    const auto k = static_cast<std::uint32_t>(list_start.size());
    list_start.push_back(static_cast<std::uint32_t>(list_bytes.size()));
    list_bytes += key;
    list_slots[at] = k + 1;
    return last_list = k;
  }
  std::vector<std::string> names_of(std::uint32_t k) const {
    std::vector<std::string> out;
    const std::string_view key = list(k);
    for (std::size_t at = 0; at < key.size();) {
      const std::size_t end = key.find('\0', at);
      out.emplace_back(key.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }

  Thread& thread(const std::string& id) {
    // A run saves to one thread, step after step.
    if (last_thread && last_thread->id == id) return *last_thread;
    auto& slot = threads[id];
    if (!slot) {
      slot = std::make_unique<Thread>();
      slot->id = id;
      if (free_numbers.empty()) {
        slot->number = static_cast<std::uint32_t>(numbered.size());
        numbered.push_back(slot.get());
      } else {
        slot->number = free_numbers.back();
        free_numbers.pop_back();
        numbered[slot->number] = slot.get();
      }
    }
    last_thread = slot.get();
    return *slot;
  }

  // --- the id index
  const std::uint8_t* record_at(std::uint64_t slot) const {
    return numbered[(slot >> 32) - 1]->records[static_cast<std::uint32_t>(slot)];
  }
  std::size_t home_of(std::uint64_t slot) const { return hash_of(id_in(record_at(slot))) & (id_slots.size() - 1); }
  // The slot holding the id, or the free slot where it would go.
  std::size_t probe(const Id128& id) const {
    const std::size_t mask = id_slots.size() - 1;
    std::size_t at = hash_of(id) & mask;
    while (id_slots[at] && !(id_in(record_at(id_slots[at])) == id)) at = (at + 1) & mask;
    return at;
  }
  void grow_ids() {
    std::vector<std::uint64_t> old = std::move(id_slots);
    id_slots.assign(old.empty() ? 64 : old.size() * 2, 0);
    for (const std::uint64_t slot : old)
      if (slot) id_slots[probe(id_in(record_at(slot)))] = slot;
  }
  void erase_id(const Id128& id) {
    if (id_slots.empty()) return;
    std::size_t hole = probe(id);
    if (!id_slots[hole]) return;
    id_slots[hole] = 0;
    --id_count;
    // Move later slots of the run back over the hole, so probes stay whole.
    const std::size_t mask = id_slots.size() - 1;
    for (std::size_t at = (hole + 1) & mask; id_slots[at]; at = (at + 1) & mask) {
      const std::size_t home = home_of(id_slots[at]);
      if (((at - home) & mask) >= ((at - hole) & mask)) {
        id_slots[hole] = id_slots[at];
        id_slots[at] = 0;
        hole = at;
      }
    }
  }

  using Loc = std::pair<std::uint32_t, std::uint32_t>;  // thread number, record index
  std::optional<Loc> find(const std::string& id) const { return find(id, id_of(id)); }
  std::optional<Loc> find(const std::string& id, const std::optional<Id128>& binary) const {
    if (binary) {
      if (id_slots.empty()) return std::nullopt;
      const std::uint64_t slot = id_slots[probe(*binary)];
      if (!slot) return std::nullopt;
      return std::pair{static_cast<std::uint32_t>((slot >> 32) - 1), static_cast<std::uint32_t>(slot)};
    }
    auto it = by_text.find(id);
    if (it != by_text.end()) return it->second;
    return std::nullopt;
  }
  void index(const Thread& t, std::uint32_t i) {
    if (flags_of(t.records[i]) & kIdInExtras) {
      by_text[t.extras[Header(t.records[i]).extras]->id] = {t.number, i};
      return;
    }
    if ((id_count + 1) * 4 > id_slots.size() * 3) grow_ids();
    id_slots[probe(id_in(t.records[i]))] = (static_cast<std::uint64_t>(t.number) + 1) << 32 | i;
    ++id_count;
  }
  void unindex(const Thread& t) {
    for (const std::uint8_t* record : t.records) {
      const Header h(record);
      if (h.flags & kIdInExtras)
        by_text.erase(t.extras[h.extras]->id);
      else
        erase_id(h.id);
    }
  }

  // --- writing

  // The checkpoint as a record appended to the thread.
  void append(Thread& t, Checkpoint&& c, std::optional<Id128> binary) {
    std::uint16_t flags = 0;
    std::unique_ptr<Extras> x;
    auto extras = [&]() -> Extras& {
      if (!x) x = std::make_unique<Extras>();
      return *x;
    };
    // A run's checkpoint follows the one before it on its thread.
    if (c.parent_id.empty()) {
      flags |= kNoParent;
    } else if (!t.records.empty() && c.parent_id == t.last_id) {
      // named by the record before
    } else {
      flags |= kParentInExtras;
      extras().parent_id = std::move(c.parent_id);
    }
    t.last_id = c.id;
    if (!binary) {
      flags |= kIdInExtras;
      extras().id = std::move(c.id);
    }
    if (c.thread_id != t.id) {
      extras().other_thread = true;
      x->thread_id = std::move(c.thread_id);
    }
    const auto phase = static_cast<std::int32_t>(c.interrupt_phase);
    if (phase < 0 || phase > 0xff) {
      flags |= kPhaseInExtras;
      extras().phase = c.interrupt_phase;
    }
    const std::uint32_t current = intern(&c.current_node, 1);
    const std::uint32_t next = intern(c.next_nodes.data(), c.next_nodes.size());
    if (current == kNone || next == kNone) {
      flags |= kNamesInExtras;
      extras().current_node = std::move(c.current_node);
      x->next_nodes = c.next_nodes;
    }
    std::uint32_t run_id = kNone;
    const CheckpointMetadata& m = c.metadata;
    if (m.is_step() && m.step() == c.step && m.task_nodes() == c.next_nodes &&
        (m.source().empty() || m.source() == "input")) {
      flags |= kStepMetadata | (m.source().empty() ? 0 : kInputSource);
      run_id = t.intern(m.run_id());
    } else {
      flags |= kOtherMetadata;
      extras().metadata = std::move(c.metadata);
    }
    if (!c.barrier_state.empty()) extras().barrier_state = std::move(c.barrier_state);
    if (c.typed_channels) extras().typed_channels = std::move(c.typed_channels);
    if (c.typed_outcomes) extras().typed_outcomes = std::move(c.typed_outcomes);
    const ChannelValues& values = c.channel_values;
    const ChannelVersions& versions = c.channel_versions;
    const bool aligned = values.is_object() && values.names() && versions.is_compact() &&
                         versions.names() == values.names() && versions.numbers().size() == values.size();
    if (!aligned) {
      flags |= kValuesInExtras;
      extras().values = std::move(c.channel_values);
      x->versions = std::move(c.channel_versions);
      t.tip_names.reset();
    }
    if (x) flags |= kExtras;

    Bytes h;
    h.u16(0);  // the flags, known once the values are written
    if (binary) {
      h.u64(binary->hi);
      h.u64(binary->lo);
    }
    std::string& out = scratch;
    out.clear();
    if (aligned)
      keep_values(t, c, static_cast<std::uint32_t>(t.records.size()), flags, h, out);
    else
      h.to(out);
    h.n = 0;
    h.varint(zigzag(c.step));
    h.varint(zigzag(c.timestamp));
    h.varint(c.schema_version);
    if (!(flags & kPhaseInExtras)) h.byte(static_cast<std::uint8_t>(phase));
    if (!(flags & kNamesInExtras)) {
      h.varint(current);
      h.varint(next);
    }
    if (flags & kStepMetadata) h.varint(run_id);
    if (x) {
      h.varint(t.extras.size());
      t.extras.push_back(std::move(x));
    }
    h.to(out);
    std::memcpy(out.data(), &flags, 2);
    t.add(out);
  }

  // Appends `h` (the record's first bytes), then the key and the entries of record `at`.
  void keep_values(Thread& t, const Checkpoint& c, std::uint32_t at, std::uint16_t& flags, Bytes& h,
                   std::string& out) {
    const ChannelValues& values = c.channel_values;
    const auto& numbers = c.channel_versions.numbers();
    const std::size_t n = values.size();
    const bool same = same_names(t.tip_names, values.names());
    if (!same) {
      // New channels: their values are the state's as it began (shared with
      // whatever made them), so every one stays shared.
      t.tip_names = values.names();
      t.tip_values.assign(n, nullptr);
      t.tip_versions.assign(n, 0);
      t.tip_from.assign(n, at);
    }
    const bool key = !same || t.since_key + 1 >= kKeyEvery;
    if (key) {
      flags |= kKey;
      h.varint(t.keys.size());
    }
    h.to(out);
    const std::size_t count_at = out.size();
    out.push_back('\0');  // the count, mended below
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const auto& v = values.value(i);
      if (same && t.tip_values[i] == v && t.tip_versions[i] == numbers[i]) continue;
      Bytes e;
      e.varint(i);
      e.varint(numbers[i]);
      put_value(t, e, out, v, same);
      t.tip_values[i] = v;
      t.tip_versions[i] = numbers[i];
      t.tip_from[i] = at;
      ++count;
    }
    if (count < 0x80) {
      out[count_at] = static_cast<char>(count);
    } else {
      Bytes number;
      number.varint(count);
      out.replace(count_at, 1, number.b, number.n);
    }
    if (key) {
      t.keys.push_back(Thread::Key{t.tip_names, t.tip_from});
      t.since_key = 0;
    } else {
      ++t.since_key;
    }
  }

  // Appends the entry begun in `e` and the value `v`: in the record when
  // `keep_inline` allows and it is small, else as a shared value.
  static void put_value(Thread& t, Bytes& e, std::string& out, const ChannelValues::Value& v, bool keep_inline) {
    if (!v) {
      e.byte(kNoValue);
      return e.to(out);
    }
    if (keep_inline) switch (v->type()) {
        case json::value_t::null:
          e.byte(kNull);
          return e.to(out);
        case json::value_t::boolean:
          e.byte(v->get<bool>() ? kTrue : kFalse);
          return e.to(out);
        case json::value_t::number_integer:
          e.byte(kInteger);
          e.varint(zigzag(v->get<std::int64_t>()));
          return e.to(out);
        case json::value_t::number_unsigned:
          e.byte(kUnsigned);
          e.varint(v->get<std::uint64_t>());
          return e.to(out);
        case json::value_t::number_float: {
          e.byte(kFloat);
          const double d = v->get<double>();
          std::uint64_t bits;
          std::memcpy(&bits, &d, 8);
          e.u64(bits);
          return e.to(out);
        }
        case json::value_t::string: {
          const auto& s = v->get_ref<const std::string&>();
          if (s.size() > kInlineBytes) break;
          e.byte(kString);
          e.varint(s.size());
          e.to(out);
          out.append(s);
          return;
        }
        default:
          break;
      }
    e.byte(kShared);
    e.varint(t.shared.size());
    t.shared.push_back(v);
    e.to(out);
  }

  // --- reading

  // Checkpoints [from, to) of the thread, oldest first.
  std::vector<Checkpoint> decode(const Thread& t, std::size_t from, std::size_t to) const {
    std::vector<Checkpoint> out;
    if (from >= to) return out;
    out.reserve(to - from);
    // The newest checkpoint's values are the thread's tip.
    const bool from_tip = from + 1 == to && to == t.records.size() && t.tip_names;
    std::size_t start = from;
    if (!from_tip)
      while (start > 0 && !(flags_of(t.records[start]) & (kKey | kValuesInExtras))) --start;
    ChannelValues::Names names;
    std::vector<Source> sources;
    std::vector<ChannelValues::Value> made;
    for (std::size_t i = start; i < to; ++i) {
      const std::uint16_t flags = flags_of(t.records[i]);
      if (!from_tip && !(flags & kValuesInExtras)) {
        Reader r = entries_of(t.records[i], flags);
        if (flags & kKey) {
          const Thread::Key& key = t.keys[r.u32()];
          names = key.names;
          sources.assign(key.from.size(), Source{});
          made.assign(key.from.size(), nullptr);
          // Each record the key names is read once, for every channel it wrote last.
          for (std::size_t c = 0; c < key.from.size(); ++c) {
            const std::uint32_t from_record = key.from[c];
            if (from_record == i || sources[c].value) continue;
            const std::uint16_t written = flags_of(t.records[from_record]);
            Reader e = entries_of(t.records[from_record], written);
            if (written & kKey) e.varint();
            for (std::uint64_t n = e.varint(); n > 0; --n) {
              const std::size_t channel = e.varint();
              const std::uint64_t version = e.varint();
              if (key.from[channel] == from_record) sources[channel] = Source{e.p, version};
              e.skip_value();
            }
          }
        }
        for (std::uint64_t n = r.varint(); n > 0; --n) {
          const std::size_t c = r.varint();
          sources[c].version = r.varint();
          sources[c].value = r.p;
          made[c] = nullptr;
          r.skip_value();
        }
      }
      if (i < from) continue;
      const Header h(t.records[i]);
      Checkpoint& c = out.emplace_back();
      if (h.flags & kValuesInExtras) {
        const Extras& x = *t.extras[h.extras];
        c.channel_values = x.values;
        c.channel_versions = x.versions;
      } else if (from_tip) {
        c.channel_values = ChannelValues(t.tip_names, t.tip_values);
        c.channel_versions = ChannelVersions(t.tip_names, t.tip_versions);
      } else {
        std::vector<std::uint64_t> numbers(sources.size());
        for (std::size_t k = 0; k < sources.size(); ++k) {
          if (!made[k]) made[k] = t.value_at(sources[k].value);
          numbers[k] = sources[k].version;
        }
        c.channel_values = ChannelValues(names, made);
        c.channel_versions = ChannelVersions(names, std::move(numbers));
      }
      fill(t, i, h, c);
    }
    return out;
  }

  void fill(const Thread& t, std::size_t i, const Header& h, Checkpoint& c) const {
    const Extras* x = t.extras_of(h);
    c.id = (h.flags & kIdInExtras) ? x->id : text_of(h.id);
    c.thread_id = (x && x->other_thread) ? x->thread_id : t.id;
    if (h.flags & kParentInExtras)
      c.parent_id = x->parent_id;
    else if (!(h.flags & kNoParent))
      c.parent_id = t.id_text(i - 1);
    if (h.flags & kNamesInExtras) {
      c.current_node = x->current_node;
      c.next_nodes = x->next_nodes;
    } else {
      const std::string_view current = list(h.current);
      c.current_node.assign(current.data(), current.size() - 1);
      c.next_nodes = names_of(h.next);
    }
    c.interrupt_phase = (h.flags & kPhaseInExtras) ? x->phase : static_cast<CheckpointPhase>(h.phase);
    if (h.flags & kStepMetadata)
      c.metadata = CheckpointMetadata::of_step(h.step, t.run_ids[h.run_id], c.next_nodes,
                                               (h.flags & kInputSource) ? "input" : "");
    else
      c.metadata = x->metadata;
    if (x) {
      c.barrier_state = x->barrier_state;
      c.typed_channels = x->typed_channels;
      c.typed_outcomes = x->typed_outcomes;
    }
    c.step = h.step;
    c.timestamp = h.timestamp;
    c.schema_version = h.schema_version;
  }

  // Saving an id again replaces that checkpoint in place: the thread's
  // records are made again around it.
  void replace(Loc at, Checkpoint&& c) {
    Thread& t = *numbered[at.first];
    std::vector<Checkpoint> all = decode(t, 0, t.records.size());
    all[at.second] = std::move(c);
    unindex(t);
    t.records.clear();
    t.blocks.clear();
    t.free_at = nullptr;
    t.free_bytes = 0;
    t.shared.clear();
    t.extras.clear();
    t.keys.clear();
    t.tip_names.reset();
    t.since_key = 0;
    t.last_id.clear();
    t.run_id_of.clear();
    t.run_ids.clear();
    for (std::size_t i = 0; i < all.size(); ++i) {
      const auto binary = id_of(all[i].id);
      append(t, std::move(all[i]), binary);
      index(t, static_cast<std::uint32_t>(i));
    }
  }
};

InMemoryCheckpointStore::InMemoryCheckpointStore() : records_(std::make_unique<Records>()) {
  // Sized for a run or two, so a short-lived store does not grow step by step.
  records_->list_start.reserve(16);
  records_->list_bytes.reserve(128);
}
InMemoryCheckpointStore::~InMemoryCheckpointStore() = default;

void InMemoryCheckpointStore::save(const Checkpoint& checkpoint) { save_owned(Checkpoint(checkpoint)); }

void InMemoryCheckpointStore::save_owned(Checkpoint&& checkpoint) {
  check_checkpoint(checkpoint);
  std::lock_guard<std::mutex> lock(mutex_);
  Records& s = *records_;
  const auto binary = id_of(checkpoint.id);
  if (auto at = s.find(checkpoint.id, binary)) {
    const std::string& owner = s.numbered[at->first]->id;
    if (owner != checkpoint.thread_id)
      throw std::invalid_argument("checkpoint store: Checkpoint.id '" + checkpoint.id +
                                  "' already names a checkpoint of thread '" + owner +
                                  "'; it cannot be saved again under thread '" + checkpoint.thread_id + "'");
    return s.replace(*at, std::move(checkpoint));
  }
  Records::Thread& t = s.thread(checkpoint.thread_id);
  s.append(t, std::move(checkpoint), binary);
  s.index(t, static_cast<std::uint32_t>(t.records.size() - 1));
}

std::optional<Checkpoint> InMemoryCheckpointStore::load_latest(const std::string& thread_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = records_->threads.find(thread_id);
  if (it == records_->threads.end() || it->second->records.empty()) return std::nullopt;
  const auto& t = *it->second;
  return std::move(records_->decode(t, t.records.size() - 1, t.records.size()).front());
}

std::optional<Checkpoint> InMemoryCheckpointStore::load_by_id(const std::string& checkpoint_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto at = records_->find(checkpoint_id);
  if (!at) return std::nullopt;
  return std::move(records_->decode(*records_->numbered[at->first], at->second, at->second + 1).front());
}

std::vector<Checkpoint> InMemoryCheckpointStore::list(const std::string& thread_id, std::int32_t limit) {
  std::vector<Checkpoint> out;
  if (limit <= 0) return out;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = records_->threads.find(thread_id);
  if (it == records_->threads.end()) return out;
  const auto& t = *it->second;
  const std::size_t count = std::min(t.records.size(), static_cast<std::size_t>(limit));
  out = records_->decode(t, t.records.size() - count, t.records.size());
  std::reverse(out.begin(), out.end());
  return out;
}

void InMemoryCheckpointStore::delete_thread(const std::string& thread_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = records_->threads.find(thread_id);
  if (it != records_->threads.end()) {
    records_->unindex(*it->second);
    if (records_->last_thread == it->second.get()) records_->last_thread = nullptr;
    records_->numbered[it->second->number] = nullptr;
    records_->free_numbers.push_back(it->second->number);
    records_->threads.erase(it);
  }
  for (auto w = writes_.begin(); w != writes_.end();) {
    if (w->first.first == thread_id)
      w = writes_.erase(w);
    else
      ++w;
  }
}

void InMemoryCheckpointStore::put_writes(const std::string& thread_id, const std::string& parent_checkpoint_id,
                                         const PendingWrite& write) {
  check_pending_write(thread_id, parent_checkpoint_id, write);
  std::lock_guard<std::mutex> lock(mutex_);
  writes_[{thread_id, parent_checkpoint_id}].push_back(write);
}

std::vector<PendingWrite> InMemoryCheckpointStore::get_writes(const std::string& thread_id,
                                                              const std::string& parent_checkpoint_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = writes_.find({thread_id, parent_checkpoint_id});
  return it == writes_.end() ? std::vector<PendingWrite>{} : it->second;
}

void InMemoryCheckpointStore::clear_writes(const std::string& thread_id, const std::string& parent_checkpoint_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  writes_.erase({thread_id, parent_checkpoint_id});
}

}  // namespace tarvello::graph
