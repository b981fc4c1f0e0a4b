/*
 * Keeps checkpoints in memory as encoded records, one list per thread in the order first saved,
 * with two indexes that lead from a checkpoint id to its thread and record. A save looks the id up
 * first, then either rebuilds the thread around the replaced record or appends and indexes a new
 * one; loads decode only the records they return. Pending writes live apart, in a map keyed by
 * thread and parent checkpoint. One mutex covers all of it, and the methods of Records take no
 * lock themselves, so callers must hold it.
 */
#include "engine/core/graph/in_memory_checkpoint_store.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "engine/core/graph/detail/checkpoint_codec.h"

namespace tarvello::graph {

using checkpoint_codec::flags_of;
using checkpoint_codec::hash_of;
using checkpoint_codec::Header;
using checkpoint_codec::Id128;
using checkpoint_codec::id_in;
using checkpoint_codec::id_of;
using checkpoint_codec::kIdInExtras;

// The store's threads, each a run of compact records, and the index of every
// record by its id.
struct InMemoryCheckpointStore::Records {
  // The number is the thread's position in numbered, and it is what the id indexes store in place
  // of a pointer.
  struct Thread : checkpoint_codec::ThreadRecords {
    std::uint32_t number = 0;
  };

  checkpoint_codec::RecordCodec codec;
  // Held by pointer so that a Thread keeps its address when the map rehashes; numbered and
  // last_thread point at it.
  std::unordered_map<std::string, std::unique_ptr<Thread>> threads;
  std::vector<Thread*> numbered;            // by number; null once deleted
  std::vector<std::uint32_t> free_numbers;  // of deleted threads, for new ones
  Thread* last_thread = nullptr;            // the thread saved to last
  // Records with binary ids, by id: open addressing, each slot (thread
  // number + 1) << 32 | record index, 0 when free; the id is read from the record.
  std::vector<std::uint64_t> id_slots;
  std::size_t id_count = 0;
  std::unordered_map<std::string, std::pair<std::uint32_t, std::uint32_t>> by_text;  // other ids: thread, index

  Thread& thread(const std::string& id) {
    // A run saves to one thread, step after step.
    if (last_thread && last_thread->id == id) return *last_thread;
    auto& slot = threads[id];
    if (!slot) {
      slot = std::make_unique<Thread>();
      slot->id = id;
      slot->records.reserve(checkpoint_codec::kKeyEvery);  // a run's worth, without growing step by step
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
    // Slot 0x0000000300000005 means thread number 2, record 5: the upper half less one, and the
    // lower half left by the cast. The slot must be in use and its thread still in numbered.
    return numbered[(slot >> 32) - 1]->records[static_cast<std::uint32_t>(slot)];
  }
  std::size_t home_of(std::uint64_t slot) const { return hash_of(id_in(record_at(slot))) & (id_slots.size() - 1); }
  // The slot holding the id, or the free slot where it would go.
  std::size_t probe(const Id128& id) const {
    // Masking needs a size that is a power of two, which grow_ids keeps by starting at 64 and
    // doubling. The table must not be empty, and the walk ends only because index() leaves some
    // slots free.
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
      // An entry moves only if its home is not after the hole, going round the end. With 64 slots,
      // a hole at 62 and an entry at 1: home 61 gives distances 4 and 3, so it moves; home 0 gives
      // 1 and 3, so it stays, as a probe from 0 would miss it at 62.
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
    // Each kind of id is looked up in its own index only, so the codec must set kIdInExtras on
    // exactly those records whose id has no binary form.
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
    // Grows beyond three quarters full: 64 slots take 48 ids and the 49th doubles them. The empty
    // table grows here too, on the first id.
    if ((id_count + 1) * 4 > id_slots.size() * 3) grow_ids();
    // The added one keeps record 0 of thread 0 from reading as a free slot. The id must not be
    // indexed yet, or id_count would count it twice.
    id_slots[probe(id_in(t.records[i]))] = (static_cast<std::uint64_t>(t.number) + 1) << 32 | i;
    ++id_count;
  }
  // Run this while the records still exist and the thread is still in numbered, because erasing
  // one id reads the ids of its neighbours from their records.
  void unindex(const Thread& t) {
    for (const std::uint8_t* record : t.records) {
      const Header h(record);
      if (h.flags & kIdInExtras)
        by_text.erase(t.extras[h.extras]->id);
      else
        erase_id(h.id);
    }
  }

  // Saving an id again replaces that checkpoint in place: the thread's
  // records are made again around it.
  void replace(Loc at, Checkpoint&& c) {
    Thread& t = *numbered[at.first];
    // Everything is decoded and appended again in the same order, so the other checkpoints keep
    // their indexes; the cost grows with the length of the thread.
    std::vector<Checkpoint> all = codec.decode(t, 0, t.records.size());
    all[at.second] = std::move(c);
    unindex(t);
    t.clear();
    for (std::size_t i = 0; i < all.size(); ++i) {
      const auto binary = id_of(all[i].id);
      codec.append(t, std::move(all[i]), binary);
      index(t, static_cast<std::uint32_t>(i));
    }
  }
};

InMemoryCheckpointStore::InMemoryCheckpointStore() : records_(std::make_unique<Records>()) {}
InMemoryCheckpointStore::~InMemoryCheckpointStore() = default;

void InMemoryCheckpointStore::save(const Checkpoint& checkpoint) { save_owned(Checkpoint(checkpoint)); }

void InMemoryCheckpointStore::save_owned(Checkpoint&& checkpoint) {
  check_checkpoint(checkpoint);
  std::lock_guard lock(mutex_);
  save_locked(std::move(checkpoint));
}

bool InMemoryCheckpointStore::save_if_latest(const Checkpoint& checkpoint, const std::string& latest_id) {
  check_checkpoint(checkpoint);
  Checkpoint copy(checkpoint);
  std::lock_guard lock(mutex_);
  // Looked up with find, since thread() would create a missing one. A thread without records
  // returns false, so this call cannot store a thread's first checkpoint. The comparison and the
  // save share one lock, so no other save comes between them.
  auto it = records_->threads.find(checkpoint.thread_id);
  if (it == records_->threads.end() || it->second->records.empty()) return false;
  const auto& t = *it->second;
  if (records_->codec.decode(t, t.records.size() - 1, t.records.size()).front().id != latest_id) return false;
  save_locked(std::move(copy));
  return true;
}

void InMemoryCheckpointStore::save_locked(Checkpoint&& checkpoint) {
  Records& s = *records_;
  const auto binary = id_of(checkpoint.id);
  // Ids are unique across the whole store, not per thread, and a clash throws before anything
  // changes. A checkpoint saved again keeps its old place: saving the first of three again leaves
  // the third as the latest.
  if (auto at = s.find(checkpoint.id, binary)) {
    const std::string& owner = s.numbered[at->first]->id;
    if (owner != checkpoint.thread_id)
      throw std::invalid_argument("checkpoint store: Checkpoint.id '" + checkpoint.id +
                                  "' already names a checkpoint of thread '" + owner +
                                  "'; it cannot be saved again under thread '" + checkpoint.thread_id + "'");
    return s.replace(*at, std::move(checkpoint));
  }
  Records::Thread& t = s.thread(checkpoint.thread_id);
  s.codec.append(t, std::move(checkpoint), binary);
  s.index(t, static_cast<std::uint32_t>(t.records.size() - 1));
}

std::optional<Checkpoint> InMemoryCheckpointStore::load_latest(const std::string& thread_id) {
  std::lock_guard lock(mutex_);
  auto it = records_->threads.find(thread_id);
  if (it == records_->threads.end() || it->second->records.empty()) return std::nullopt;
  const auto& t = *it->second;
  return std::move(records_->codec.decode(t, t.records.size() - 1, t.records.size()).front());
}

std::optional<Checkpoint> InMemoryCheckpointStore::load_by_id(const std::string& checkpoint_id) {
  std::lock_guard lock(mutex_);
  auto at = records_->find(checkpoint_id);
  if (!at) return std::nullopt;
  return std::move(records_->codec.decode(*records_->numbered[at->first], at->second, at->second + 1).front());
}

std::vector<Checkpoint> InMemoryCheckpointStore::list(const std::string& thread_id, std::int32_t limit) {
  std::vector<Checkpoint> out;
  // Also keeps the cast below sound, as a negative limit would turn into a huge count.
  if (limit <= 0) return out;
  std::lock_guard lock(mutex_);
  auto it = records_->threads.find(thread_id);
  if (it == records_->threads.end()) return out;
  const auto& t = *it->second;
  const std::size_t count = std::min(t.records.size(), static_cast<std::size_t>(limit));
  // With 5 records and a limit of 2 this decodes records 3 and 4, and the reversal returns 4
  // first.
  out = records_->codec.decode(t, t.records.size() - count, t.records.size());
  std::reverse(out.begin(), out.end());
  return out;
}

void InMemoryCheckpointStore::delete_thread(const std::string& thread_id) {
  // Never under a run of the thread, which would write the thread again.
  with_thread_held(*this, thread_id, "delete_thread", [&](ThreadLease*) { delete_records(thread_id); });
}

void InMemoryCheckpointStore::delete_records(const std::string& thread_id) {
  std::lock_guard lock(mutex_);
  auto it = records_->threads.find(thread_id);
  if (it != records_->threads.end()) {
    records_->unindex(*it->second);
    // Otherwise the shortcut in thread() would read a freed Thread.
    if (records_->last_thread == it->second.get()) records_->last_thread = nullptr;
    records_->numbered[it->second->number] = nullptr;
    // The number can be given out again because unindex has already removed every entry that
    // carried it.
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
  std::lock_guard lock(mutex_);
  // Writes are kept in the order they arrive, and one put twice is listed twice.
  writes_[{thread_id, parent_checkpoint_id}].push_back(write);
}

std::vector<PendingWrite> InMemoryCheckpointStore::get_writes(const std::string& thread_id,
                                                              const std::string& parent_checkpoint_id) {
  std::lock_guard lock(mutex_);
  auto it = writes_.find({thread_id, parent_checkpoint_id});
  return it == writes_.end() ? std::vector<PendingWrite>{} : it->second;
}

void InMemoryCheckpointStore::clear_writes(const std::string& thread_id, const std::string& parent_checkpoint_id) {
  std::lock_guard lock(mutex_);
  writes_.erase({thread_id, parent_checkpoint_id});
}

}  // namespace tarvello::graph
