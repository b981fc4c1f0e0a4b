#include "engine/core/graph/checkpoint_store.h"

#include <algorithm>
#include <array>
#include <deque>
#include <set>
#include <stdexcept>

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

// --- InMemoryCheckpointStore ------------------------------------------------------
//
// A thread's checkpoints are records in save order. A record keeps what a
// checkpoint of a run's step holds in few bytes: ids as 16 bytes when they are
// 32 lowercase hex digits (as generated ids are), node names and lists of
// them interned once per store, the run id shared, and the channel values as
// the channels that changed since the thread's record before (every
// kKeyEvery-th record, and any record whose channels differ, keeps all of
// them). What does not fit that form travels whole in the record's extras.

namespace {

struct Id128 {
  std::uint64_t hi = 0, lo = 0;
  bool operator==(const Id128& o) const noexcept { return hi == o.hi && lo == o.lo; }
};
struct Id128Hash {
  std::size_t operator()(const Id128& id) const noexcept { return static_cast<std::size_t>(id.lo ^ (id.hi * 0x9e3779b97f4a7c15ULL)); }
};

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

struct Entry {
  std::uint32_t index;
  std::uint64_t version;
  ChannelValues::Value value;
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

// Every channel (names set), or more than one change since the record before.
struct Frame {
  ChannelValues::Names names;
  std::vector<Entry> entries;
};

struct Record {
  Id128 id;
  std::int64_t step = 0, timestamp = 0;
  // The one channel a step changed, kept in place (most steps change one).
  ChannelValues::Value one_value;
  std::uint64_t one_version = 0;
  std::uint32_t one_index = kNone;
  std::uint32_t current = kNone;  // interned list holding current_node
  std::uint32_t next = kNone;     // interned next_nodes
  std::uint32_t run_id = kNone;
  std::uint32_t schema_version = 0;
  std::uint8_t phase = 0;  // a CheckpointPhase
  std::uint16_t flags = 0;
  std::unique_ptr<Frame> frame;
  std::unique_ptr<Extras> extras;

  bool is_key() const noexcept { return frame && frame->names; }
  template <class Fn>
  void for_each_entry(Fn&& fn) const {
    if (one_index != kNone) fn(Entry{one_index, one_version, one_value});
    if (frame)
      for (const Entry& e : frame->entries) fn(e);
  }
};

struct Loc {
  std::uint32_t thread, index;
};

}  // namespace

struct InMemoryCheckpointStore::Records {
  struct Thread {
    std::string id;
    std::uint32_t number = 0;
    std::deque<Record> records;
    // The channels after the last record, to find what the next one changed.
    ChannelValues::Names tip_names;
    std::vector<ChannelValues::Value> tip_values;
    std::vector<std::uint64_t> tip_versions;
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
  };

  std::unordered_map<std::string, std::unique_ptr<Thread>> threads;
  std::vector<Thread*> numbered;  // by number; null once deleted
  std::vector<std::uint32_t> free_numbers;  // of deleted threads, for new ones
  Thread* last_thread = nullptr;            // the thread saved to last
  std::unordered_map<Id128, Loc, Id128Hash> by_id;
  std::unordered_map<std::string, Loc> by_text;  // ids of another form
  // Node names and lists of them, each kept once: the key holds every name
  // followed by a NUL.
  std::unordered_map<std::string, std::uint32_t> list_ids;
  std::vector<const std::string*> lists;
  std::uint32_t last_list = kNone;

  // kNone for a name holding a NUL (kept in the record's extras instead).
  std::uint32_t intern(const std::string* names, std::size_t count) {
    std::string key;
    for (std::size_t i = 0; i < count; ++i) {
      if (names[i].find('\0') != std::string::npos) return kNone;
      key.append(names[i]).push_back('\0');
    }
    // A step's current node is most often the list interned just before (the
    // next nodes of the step before).
    if (last_list != kNone && *lists[last_list] == key) return last_list;
    auto [it, added] = list_ids.try_emplace(std::move(key), static_cast<std::uint32_t>(lists.size()));
    if (added) lists.push_back(&it->first);
    return last_list = it->second;
  }
  std::vector<std::string> names_of(std::uint32_t list) const {
    std::vector<std::string> out;
    const std::string& key = *lists[list];
    for (std::size_t at = 0; at < key.size();) {
      const std::size_t end = key.find('\0', at);
      out.emplace_back(key, at, end - at);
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

  std::optional<Loc> find(const std::string& id) const { return find(id, id_of(id)); }
  std::optional<Loc> find(const std::string& id, const std::optional<Id128>& binary) const {
    if (binary) {
      auto it = by_id.find(*binary);
      if (it != by_id.end()) return it->second;
      return std::nullopt;
    }
    auto it = by_text.find(id);
    if (it != by_text.end()) return it->second;
    return std::nullopt;
  }
  void index(const Record& r, Loc at) {
    if (r.flags & kIdInExtras)
      by_text[r.extras->id] = at;
    else
      by_id[r.id] = at;
  }
  void unindex(const Record& r) {
    if (r.flags & kIdInExtras)
      by_text.erase(r.extras->id);
    else
      by_id.erase(r.id);
  }

  Extras& extras_of(Record& r) {
    if (!r.extras) r.extras = std::make_unique<Extras>();
    return *r.extras;
  }

  // The checkpoint as a record appended to the thread.
  void append(Thread& t, Checkpoint&& c, std::optional<Id128> binary) {
    Record r;
    // A run's checkpoint follows the one before it on its thread.
    if (c.parent_id.empty()) {
      r.flags |= kNoParent;
    } else if (!t.records.empty() && c.parent_id == t.last_id) {
      // named by the record before
    } else {
      r.flags |= kParentInExtras;
      extras_of(r).parent_id = std::move(c.parent_id);
    }
    t.last_id = c.id;
    if (auto id = binary) {
      r.id = *id;
    } else {
      r.flags |= kIdInExtras;
      extras_of(r).id = std::move(c.id);
    }
    if (c.thread_id != t.id) {
      extras_of(r).other_thread = true;
      r.extras->thread_id = std::move(c.thread_id);
    }
    r.step = c.step;
    r.timestamp = c.timestamp;
    r.schema_version = c.schema_version;
    const auto phase = static_cast<std::int32_t>(c.interrupt_phase);
    if (phase >= 0 && phase <= 0xff) {
      r.phase = static_cast<std::uint8_t>(phase);
    } else {
      r.flags |= kPhaseInExtras;
      extras_of(r).phase = c.interrupt_phase;
    }
    r.current = intern(&c.current_node, 1);
    r.next = intern(c.next_nodes.data(), c.next_nodes.size());
    if (r.current == kNone || r.next == kNone) {
      r.flags |= kNamesInExtras;
      extras_of(r).current_node = std::move(c.current_node);
      r.extras->next_nodes = c.next_nodes;
    }
    const CheckpointMetadata& m = c.metadata;
    if (m.is_step() && m.step() == c.step && m.task_nodes() == c.next_nodes &&
        (m.source().empty() || m.source() == "input")) {
      r.flags |= kStepMetadata | (m.source().empty() ? 0 : kInputSource);
      r.run_id = t.intern(m.run_id());
    } else {
      r.flags |= kOtherMetadata;
      extras_of(r).metadata = std::move(c.metadata);
    }
    if (!c.barrier_state.empty()) extras_of(r).barrier_state = std::move(c.barrier_state);
    if (c.typed_channels) extras_of(r).typed_channels = std::move(c.typed_channels);
    if (c.typed_outcomes) extras_of(r).typed_outcomes = std::move(c.typed_outcomes);
    keep_values(t, r, c);
    t.records.push_back(std::move(r));
  }

  void keep_values(Thread& t, Record& r, Checkpoint& c) {
    const ChannelValues& values = c.channel_values;
    const ChannelVersions& versions = c.channel_versions;
    const bool aligned = values.is_object() && values.names() && versions.is_compact() &&
                         versions.names() == values.names() && versions.numbers().size() == values.size();
    if (!aligned) {
      r.flags |= kValuesInExtras;
      extras_of(r).values = std::move(c.channel_values);
      r.extras->versions = std::move(c.channel_versions);
      t.tip_names.reset();
      return;
    }
    const auto& numbers = versions.numbers();
    const std::size_t n = values.size();
    if (t.tip_names == values.names() && t.since_key + 1 < kKeyEvery) {
      for (std::size_t i = 0; i < n; ++i)
        if (t.tip_values[i] != values.value(i) || t.tip_versions[i] != numbers[i]) {
          if (r.one_index == kNone) {
            r.one_index = static_cast<std::uint32_t>(i);
            r.one_version = numbers[i];
            r.one_value = values.value(i);
          } else {
            if (!r.frame) r.frame = std::make_unique<Frame>();
            r.frame->entries.push_back(Entry{static_cast<std::uint32_t>(i), numbers[i], values.value(i)});
          }
          t.tip_values[i] = values.value(i);
          t.tip_versions[i] = numbers[i];
        }
      ++t.since_key;
      return;
    }
    r.frame = std::make_unique<Frame>();
    r.frame->names = values.names();
    r.frame->entries.reserve(n);
    t.tip_values.resize(n);
    t.tip_versions.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      r.frame->entries.push_back(Entry{static_cast<std::uint32_t>(i), numbers[i], values.value(i)});
      t.tip_values[i] = values.value(i);
      t.tip_versions[i] = numbers[i];
    }
    t.tip_names = values.names();
    t.since_key = 0;
  }

  // Checkpoints [from, to) of the thread, oldest first.
  std::vector<Checkpoint> decode(const Thread& t, std::size_t from, std::size_t to) const {
    std::vector<Checkpoint> out;
    if (from >= to) return out;
    out.reserve(to - from);
    std::size_t start = from;
    while (start > 0 && !t.records[start].is_key() && !(t.records[start].flags & kValuesInExtras)) --start;
    ChannelValues::Names names;
    std::vector<ChannelValues::Value> values;
    std::vector<std::uint64_t> versions;
    for (std::size_t i = start; i < to; ++i) {
      const Record& r = t.records[i];
      if (r.is_key()) {
        names = r.frame->names;
        values.assign(r.frame->entries.size(), nullptr);
        versions.assign(r.frame->entries.size(), 0);
      }
      if (!(r.flags & kValuesInExtras))
        r.for_each_entry([&](const Entry& e) {
          values[e.index] = e.value;
          versions[e.index] = e.version;
        });
      if (i < from) continue;
      Checkpoint& c = out.emplace_back();
      if (r.flags & kValuesInExtras) {
        c.channel_values = r.extras->values;
        c.channel_versions = r.extras->versions;
      } else {
        c.channel_values = ChannelValues(names, values);
        c.channel_versions = ChannelVersions(names, versions);
      }
      fill(t, i, c);
    }
    return out;
  }

  void fill(const Thread& t, std::size_t i, Checkpoint& c) const {
    const Record& r = t.records[i];
    const Extras* x = r.extras.get();
    c.id = (r.flags & kIdInExtras) ? x->id : text_of(r.id);
    c.thread_id = (x && x->other_thread) ? x->thread_id : t.id;
    if (r.flags & kParentInExtras)
      c.parent_id = x->parent_id;
    else if (!(r.flags & kNoParent))
      c.parent_id = (t.records[i - 1].flags & kIdInExtras) ? t.records[i - 1].extras->id : text_of(t.records[i - 1].id);
    if (r.flags & kNamesInExtras) {
      c.current_node = x->current_node;
      c.next_nodes = x->next_nodes;
    } else {
      const std::string& current = *lists[r.current];
      c.current_node.assign(current, 0, current.size() - 1);
      c.next_nodes = names_of(r.next);
    }
    c.interrupt_phase = (r.flags & kPhaseInExtras) ? x->phase : static_cast<CheckpointPhase>(r.phase);
    if (r.flags & kStepMetadata)
      c.metadata = CheckpointMetadata::of_step(r.step, t.run_ids[r.run_id], c.next_nodes,
                                               (r.flags & kInputSource) ? "input" : "");
    else
      c.metadata = x->metadata;
    if (x) {
      c.barrier_state = x->barrier_state;
      c.typed_channels = x->typed_channels;
      c.typed_outcomes = x->typed_outcomes;
    }
    c.step = r.step;
    c.timestamp = r.timestamp;
    c.schema_version = r.schema_version;
  }

  // Saving an id again replaces that checkpoint in place: the thread's
  // records are made again around it.
  void replace(Loc at, Checkpoint&& c) {
    Thread& t = *numbered[at.thread];
    std::vector<Checkpoint> all = decode(t, 0, t.records.size());
    all[at.index] = std::move(c);
    for (const Record& r : t.records) unindex(r);
    t.records.clear();
    t.tip_names.reset();
    t.last_id.clear();
    t.run_id_of.clear();
    t.run_ids.clear();
    for (std::size_t i = 0; i < all.size(); ++i) {
      const auto binary = id_of(all[i].id);
      append(t, std::move(all[i]), binary);
      index(t.records.back(), Loc{t.number, static_cast<std::uint32_t>(i)});
    }
  }
};

InMemoryCheckpointStore::InMemoryCheckpointStore() : records_(std::make_unique<Records>()) {
  // Sized for a run or two, so a short-lived store does not grow step by step.
  records_->by_id.reserve(32);
  records_->list_ids.reserve(16);
  records_->lists.reserve(16);
}
InMemoryCheckpointStore::~InMemoryCheckpointStore() = default;

void InMemoryCheckpointStore::save(const Checkpoint& checkpoint) { save_owned(Checkpoint(checkpoint)); }

void InMemoryCheckpointStore::save_owned(Checkpoint&& checkpoint) {
  std::lock_guard<std::mutex> lock(mutex_);
  Records& s = *records_;
  const auto binary = id_of(checkpoint.id);
  if (auto at = s.find(checkpoint.id, binary)) return s.replace(*at, std::move(checkpoint));
  Records::Thread& t = s.thread(checkpoint.thread_id);
  s.append(t, std::move(checkpoint), binary);
  s.index(t.records.back(), Loc{t.number, static_cast<std::uint32_t>(t.records.size() - 1)});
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
  return std::move(records_->decode(*records_->numbered[at->thread], at->index, at->index + 1).front());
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
    for (const Record& r : it->second->records) records_->unindex(r);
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
