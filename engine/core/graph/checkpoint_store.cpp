/*
 * Supplies the fallback behaviour of a checkpoint store and the checks on the records it is given
 * or reads back. The basic operations throw std::logic_error here, while the conditional save and
 * the awaitable forms are built by calling those basic operations, so they work as soon as a store
 * provides them. The check functions stand apart from the class: they return quietly when a record
 * can be kept and throw with the field's name when it cannot.
 */
#include "engine/core/graph/checkpoint_store.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace tarvello::graph {
namespace {

// Being noreturn lets the members below that return a value consist of this call alone, with no
// return statement.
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
// Throws instead of answering false, so that a lack of support can't be taken for a thread that
// needs no managed budget.
bool CheckpointStore::requires_managed_budget(const std::string&) {
  throw std::logic_error("CheckpointStore::requires_managed_budget: this store has no managed-budget support");
}

std::unique_ptr<ThreadLease> CheckpointStore::try_hold_thread(const std::string&) {
  throw std::logic_error("CheckpointStore::try_hold_thread: this store keeps no holds of its own");
}

// "@" and the object's address in hex (a database's scope names the database,
// after a prefix of its kind). Asked at every run's start: written without
// printf, short enough for the string's own buffer (no allocation for it, nor
// for the copies the holds keep).
std::string CheckpointStore::thread_scope() const {
  static constexpr char kHex[] = "0123456789abcdef";
  auto address = reinterpret_cast<std::uintptr_t>(this);
  char text[1 + 2 * sizeof(void*)];
  char* end = text + sizeof text;
  char* first = end;
  // Digits come out lowest first, so they are written backwards from the end of the buffer: 0x1f40
  // stores 0, 4, f, 1 and then '@', giving "@1f40". The loop body runs before its test, so there
  // is at least one digit.
  do {
    *--first = kHex[address & 0xf];
    address >>= 4;
  } while (address);
  *--first = '@';
  return std::string(first, end);
}

// Saves only when the thread's newest checkpoint is the one the caller names. A thread with no
// checkpoints gives false whatever latest_id holds, an empty one included, so this can't store a
// thread's first checkpoint. False means save was not called; an exception from load_latest or
// save passes through to the caller.
bool CheckpointStore::save_if_latest(const Checkpoint& checkpoint, const std::string& latest_id) {
  auto latest = load_latest(checkpoint.thread_id);
  if (!latest || latest->id != latest_id) return false;
  save(checkpoint);
  return true;
}

// The awaitable forms do the blocking call inside the coroutine, so the thread that runs it is
// held until the call returns and exceptions surface at the co_await. Arguments taken by reference
// are not copied into the coroutine: the caller keeps them alive until it has finished.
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
// Takes the id by value, unlike its neighbours, so the coroutine owns its copy and a temporary may
// be passed and awaited later.
asio::awaitable<bool> CheckpointStore::requires_managed_budget_async(std::string thread_id) {
  co_return requires_managed_budget(thread_id);
}

// --- what every store keeps whole ----------------------------------------------

bool has_nul(const std::string& text) noexcept { return std::memchr(text.data(), 0, text.size()) != nullptr; }

void check_checkpoint_text(const char* field, const std::string& value) {
  if (has_nul(value))
    throw std::invalid_argument(std::string("checkpoint store: ") + field +
                                " holds a NUL character, which a checkpoint store cannot keep whole");
}

// The limit counts bytes, not characters, and a key of exactly kMaxCheckpointKeyBytes still
// passes.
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
  // An enum with a fixed underlying type can hold any 32-bit number, so a cast may have brought in
  // a value with no enumerator. Before (0) to Updated (4) pass, -1 and 5 do not; a phase added
  // after Updated needs the upper bound moved.
  const auto phase = static_cast<std::int32_t>(c.interrupt_phase);
  if (phase < static_cast<std::int32_t>(CheckpointPhase::Before) ||
      phase > static_cast<std::int32_t>(CheckpointPhase::Updated))
    throw std::invalid_argument("checkpoint store: Checkpoint.interrupt_phase " + std::to_string(phase) +
                                " is no CheckpointPhase");
  // Channel values kept as one whole JSON value have no name list to look through.
  if (c.channel_values.is_object())
    for (std::size_t i = 0; i < c.channel_values.size(); ++i)
      check_checkpoint_text("a channel name of Checkpoint.channel_values", c.channel_values.name(i));
}

// Raises std::runtime_error where check_checkpoint raises std::invalid_argument: the bad number
// came out of storage, not from the caller's argument.
void check_loaded_checkpoint(const Checkpoint& c) {
  const auto phase = static_cast<std::int64_t>(c.interrupt_phase);
  if (phase < static_cast<std::int64_t>(CheckpointPhase::Before) ||
      phase > static_cast<std::int64_t>(CheckpointPhase::Updated))
    throw std::runtime_error("checkpoint store: stored interrupt_phase " + std::to_string(phase) +
                             " is no CheckpointPhase");
}

// Both ids get the length limit, the same one check_checkpoint puts on Checkpoint.id and
// thread_id, so a checkpoint that passed there can also have writes filed under it. The write's
// own texts are checked only for NUL characters.
void check_pending_write(const std::string& thread_id, const std::string& parent_checkpoint_id, const PendingWrite& w) {
  check_checkpoint_key("thread_id", thread_id);
  check_checkpoint_key("parent_checkpoint_id", parent_checkpoint_id);
  check_checkpoint_text("PendingWrite.task_id", w.task_id);
  check_checkpoint_text("PendingWrite.task_path", w.task_path);
  check_checkpoint_text("PendingWrite.node_name", w.node_name);
}

}  // namespace tarvello::graph
