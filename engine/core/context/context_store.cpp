/*
 * Keeps append-only feed histories and per-owner artifacts in process memory, on top of free rule
 * functions that hold no state of their own. An append gathers what the feed holds into an
 * AppendView and lets judge_append decide before any record is stored. A snapshot turns a window
 * of record ids into a digest and a URI; hydration takes that range back, copies the records out
 * and recomputes both before returning them. One mutex guards the maps, while digests and checks
 * of copied records run after it is released.
 */
#include "engine/core/context/context_store.h"

#include <stdexcept>
#include <utility>

#include "engine/core/canonical/canonical_json.h"

namespace tarvello {
namespace context_store_rules {
namespace {

// Works on bytes, not characters, so a two-byte UTF-8 letter becomes two escapes: C3 A9 gives
// %C3%A9. A slash inside an id becomes %2F, which keeps it apart from the slashes window_uri
// writes itself.
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned matters: where char is signed, a byte of 0x80 or above would be negative and c >> 4
  // would index before kHex.
  for (unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::string window_digest(const ContextStoreFeed& feed, std::uint64_t from_sequence, std::uint64_t through_sequence,
                          const std::vector<std::string>& record_ids) {
  json ids = json::array();
  for (const auto& id : record_ids) ids.push_back(id);
  // The leading tag and the order of the elements are part of the digested value, so changing
  // either makes check_hydrated refuse ranges taken earlier.
  return canonical::digest_of(
      json::array({"context_history_window", feed.owner_id, feed.feed_id, from_sequence, through_sequence, ids}));
}

std::string window_uri(const ContextStoreFeed& feed, std::uint64_t from_sequence, std::uint64_t through_sequence) {
  return "context-history:" + percent_encode(feed.owner_id) + "/" + percent_encode(feed.feed_id) + "/" +
         std::to_string(from_sequence) + "-" + std::to_string(through_sequence);
}

// Sequences count from 1, so an empty feed, with head 0, has no valid window. Callers rely on this
// throw before they index records or use the feed's iterator.
void check_window(std::uint64_t from_sequence, std::uint64_t through_sequence, std::uint64_t head_sequence) {
  if (from_sequence < 1 || from_sequence > through_sequence || through_sequence > head_sequence)
    throw std::invalid_argument("context store: the window " + std::to_string(from_sequence) + ".." +
                                std::to_string(through_sequence) + " is not within the feed's history 1.." +
                                std::to_string(head_sequence));
}

void check_record_feed(const ContextStoreFeed& feed, const RuntimeHistoryRecord& record) {
  // The owner id goes into every window digest and URI of the feed: one that
  // could never be snapshotted is refused before it is stored.
  if (!canonical::is_utf8(feed.owner_id))
    throw std::invalid_argument("context store: the feed's owner id is not UTF-8");
  if (record.feed_id() != feed.feed_id)
    throw std::invalid_argument("context store: the record belongs to feed \"" + record.feed_id() + "\", not to \"" +
                                feed.feed_id + "\"");
}

ContextHistoryRange make_range(const ContextStoreFeed& feed, std::uint64_t from_sequence,
                               std::uint64_t through_sequence, const std::vector<std::string>& record_ids) {
  ContextHistoryRange range;
  range.owner_id = feed.owner_id;
  range.feed_id = feed.feed_id;
  range.from_sequence = from_sequence;
  range.through_sequence = through_sequence;
  range.digest = window_digest(feed, from_sequence, through_sequence, record_ids);
  range.artifact_uri = window_uri(feed, from_sequence, through_sequence);
  return range;
}

// The URI is rebuilt from the range's own fields because the digest does not cover it. A wrong URI
// is a bad argument; records that no longer fit the range are a runtime_error.
void check_hydrated(const ContextHistoryRange& range, const std::vector<RuntimeHistoryRecord>& records) {
  const ContextStoreFeed feed{range.owner_id, range.feed_id};
  if (range.artifact_uri != window_uri(feed, range.from_sequence, range.through_sequence))
    throw std::invalid_argument("context store: the range's URI does not name its window");
  std::vector<std::string> ids;
  std::uint64_t expected = range.from_sequence;
  // Both bounds are inclusive: 3..5 must yield 5 - 3 + 1 = 3 records.
  bool whole = records.size() == range.through_sequence - range.from_sequence + 1;
  for (const auto& record : records) {
    // The sequence test comes first so that expected advances for each record, even when the feed
    // test is the one that fails.
    if (record.sequence() != expected++ || record.feed_id() != range.feed_id) whole = false;
    ids.push_back(record.id());
  }
  if (!whole || window_digest(feed, range.from_sequence, range.through_sequence, ids) != range.digest)
    throw std::runtime_error("context store: the history window " + range.artifact_uri +
                             " no longer matches its snapshot digest");
}

std::string history_text(const std::vector<RuntimeHistoryRecord>& records) {
  // Each inline text is canonical JSON, so their array is too.
  std::string out = "[";
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i) out.push_back(',');
    out += records[i].serialize_canonical();
  }
  out.push_back(']');
  return out;
}

std::optional<ContextStoreAppendResult> judge_append(const AppendView& view, const RuntimeHistoryRecord& record,
                                                     const std::optional<std::string>& expected_head) {
  // A retry of an append that went through finds its own record in place,
  // whatever head it expected then.
  if (view.id_at_position)
    return *view.id_at_position == record.id() ? ContextStoreAppendResult::AlreadyPresent
                                               : ContextStoreAppendResult::Conflict;
  // No record was found at the position. With the head at 3 only sequence 4 passes; 5 would leave
  // a gap. On an empty feed the head id is unset, so the first record must have sequence 1 and
  // name no predecessor.
  if (record.sequence() != view.head.sequence + 1) return ContextStoreAppendResult::Conflict;
  if (record.predecessor_id() != view.head.record_id) return ContextStoreAppendResult::Conflict;
  if (view.message_id_taken) return ContextStoreAppendResult::Conflict;
  // Skipped when the caller gave no head. A given one cannot match an empty feed, whose head id is
  // unset.
  if (expected_head && expected_head != view.head.record_id) return ContextStoreAppendResult::Conflict;
  return std::nullopt;
}

}  // namespace context_store_rules

ContextStoreAppendResult InMemoryContextStore::append_history(const ContextStoreFeed& feed,
                                                              const RuntimeHistoryRecord& record,
                                                              const std::optional<std::string>& expected_head) {
  context_store_rules::check_record_feed(feed, record);
  std::lock_guard<std::mutex> lock(mutex_);
  // Creates the feed on first use, and the empty entry stays even if the append is then refused;
  // history_head therefore treats an empty feed like an unknown one.
  Feed& stored = feeds_[{feed.owner_id, feed.feed_id}];
  context_store_rules::AppendView view;
  view.head.sequence = stored.records.size();
  if (!stored.records.empty()) view.head.record_id = stored.records.back().id();
  // Sequence n sits at index n - 1: with three records, sequence 2 reads records[1], while 0 and 4
  // leave the position unset and go on to judge_append's sequence test.
  if (record.sequence() >= 1 && record.sequence() <= stored.records.size())
    view.id_at_position = stored.records[record.sequence() - 1].id();
  view.message_id_taken = stored.by_message_id.count(record.message_id()) > 0;
  if (auto refused = context_store_rules::judge_append(view, record, expected_head)) return *refused;
  // Must run before push_back: the current size is the index the new record is about to take.
  stored.by_message_id.emplace(record.message_id(), stored.records.size());
  stored.records.push_back(record);
  return ContextStoreAppendResult::Appended;
}

ContextStoreHead InMemoryContextStore::history_head(const ContextStoreFeed& feed) {
  std::lock_guard<std::mutex> lock(mutex_);
  ContextStoreHead head;
  auto it = feeds_.find({feed.owner_id, feed.feed_id});
  if (it == feeds_.end() || it->second.records.empty()) return head;
  head.sequence = it->second.records.size();
  head.record_id = it->second.records.back().id();
  return head;
}

std::optional<RuntimeHistoryRecord> InMemoryContextStore::history_record_by_message_id(const ContextStoreFeed& feed,
                                                                                       std::string_view message_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = feeds_.find({feed.owner_id, feed.feed_id});
  if (it == feeds_.end()) return std::nullopt;
  auto found = it->second.by_message_id.find(message_id);
  if (found == it->second.by_message_id.end()) return std::nullopt;
  // Returned by value: the copy is made while the lock is still held, so a later append that
  // reallocates the vector does not affect it.
  return it->second.records[found->second];
}

ContextHistoryRange InMemoryContextStore::snapshot_history(const ContextStoreFeed& feed, std::uint64_t from_sequence,
                                                           std::uint64_t through_sequence) {
  std::vector<std::string> ids;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = feeds_.find({feed.owner_id, feed.feed_id});
    const std::uint64_t head = it == feeds_.end() ? 0 : it->second.records.size();
    // Throws for an unknown feed too, since head is then 0, so the loop below never dereferences
    // the end iterator.
    context_store_rules::check_window(from_sequence, through_sequence, head);
    for (auto s = from_sequence; s <= through_sequence; ++s) ids.push_back(it->second.records[s - 1].id());
  }
  return context_store_rules::make_range(feed, from_sequence, through_sequence, ids);
}

std::vector<RuntimeHistoryRecord> InMemoryContextStore::hydrate_records(const ContextHistoryRange& range) {
  std::vector<RuntimeHistoryRecord> records;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = feeds_.find({range.owner_id, range.feed_id});
    const std::uint64_t head = it == feeds_.end() ? 0 : it->second.records.size();
    context_store_rules::check_window(range.from_sequence, range.through_sequence, head);
    const auto& held = it->second.records;
    // For 2..4 this copies indices 1 to 3: the start drops to from - 1, and through serves as the
    // exclusive end.
    records.assign(held.begin() + static_cast<std::ptrdiff_t>(range.from_sequence - 1),
                   held.begin() + static_cast<std::ptrdiff_t>(range.through_sequence));
  }
  context_store_rules::check_hydrated(range, records);
  return records;
}

std::string InMemoryContextStore::hydrate_history(const ContextHistoryRange& range) {
  return context_store_rules::history_text(hydrate_records(range));
}

ContextArtifactPutResult InMemoryContextStore::put_artifact(std::string_view owner_id,
                                                            const ContextArtifact& artifact) {
  std::lock_guard<std::mutex> lock(mutex_);
  // try_emplace leaves an existing entry untouched, so a conflict never replaces the stored
  // artifact. The owner is part of the key, so two owners can hold the same id independently.
  auto [it, inserted] = artifacts_.try_emplace({std::string(owner_id), artifact.id()}, artifact);
  if (inserted) return ContextArtifactPutResult::Stored;
  return it->second.serialize_canonical() == artifact.serialize_canonical() ? ContextArtifactPutResult::AlreadyPresent
                                                                            : ContextArtifactPutResult::Conflict;
}

std::optional<ContextArtifact> InMemoryContextStore::get_artifact(std::string_view owner_id,
                                                                  std::string_view artifact_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = artifacts_.find({std::string(owner_id), std::string(artifact_id)});
  if (it == artifacts_.end()) return std::nullopt;
  return it->second;
}

}  // namespace tarvello
