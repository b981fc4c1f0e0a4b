#pragma once
// Where a feed's history and its context artifacts are kept.
//
// A feed is addressed by an owner id and a feed id. Its history is an
// append-only chain of runtime history records numbered from 1: each new
// record carries the next sequence number and names the previous record's id
// as its predecessor (the first names none). A writer may also give the head
// record id it read before deciding to append; the append then fails as a
// Conflict when someone else moved the head in between, so two writers racing
// for the same position never both succeed.
//
// A snapshot names a window of a feed's history by its bounds, a digest over
// the window's record ids and a URI; hydrating it reads the window again and
// refuses it when the digest no longer matches, so a window that changed in
// storage is never handed on as the one that was snapshotted.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/context/context_artifact.h"
#include "engine/core/context/context_enums.h"
#include "engine/core/context/runtime_history_record.h"

namespace tarvello {

struct ContextStoreFeed {
  std::string owner_id;
  std::string feed_id;
};

// The latest record of a feed: its sequence (0 for an empty feed) and id.
struct ContextStoreHead {
  std::uint64_t sequence = 0;
  std::optional<std::string> record_id;
};

struct ContextHistoryRange {
  std::string owner_id;
  std::string feed_id;
  std::uint64_t from_sequence = 0;
  std::uint64_t through_sequence = 0;
  std::string digest;
  std::string artifact_uri;
};

class ContextStore {
 public:
  virtual ~ContextStore() = default;

  // Appended when the record extends the chain (and expected_head, when
  // given, is the current head's id); AlreadyPresent when this very record
  // already holds its position; Conflict for a gap, a wrong predecessor, a
  // message id the feed already holds, another record at that position or a
  // stale expected head. A record of another feed than feed.feed_id, and an
  // owner id that is not UTF-8, are refused with std::invalid_argument.
  virtual ContextStoreAppendResult append_history(const ContextStoreFeed& feed, const RuntimeHistoryRecord& record,
                                                  const std::optional<std::string>& expected_head) = 0;
  virtual ContextStoreHead history_head(const ContextStoreFeed& feed) = 0;
  virtual std::optional<RuntimeHistoryRecord> history_record_by_message_id(const ContextStoreFeed& feed,
                                                                           std::string_view message_id) = 0;
  // The window from..through (inclusive) of the feed's history; refused with
  // std::invalid_argument unless 1 <= from <= through <= head.
  virtual ContextHistoryRange snapshot_history(const ContextStoreFeed& feed, std::uint64_t from_sequence,
                                               std::uint64_t through_sequence) = 0;
  // The window's records as one canonical JSON array of their inline texts.
  virtual std::string hydrate_history(const ContextHistoryRange& range) = 0;
  virtual std::vector<RuntimeHistoryRecord> hydrate_records(const ContextHistoryRange& range) = 0;
  // Artifacts are kept per owner under their id: Stored, AlreadyPresent for
  // the same artifact, Conflict when the id is held by another text.
  virtual ContextArtifactPutResult put_artifact(std::string_view owner_id, const ContextArtifact& artifact) = 0;
  virtual std::optional<ContextArtifact> get_artifact(std::string_view owner_id, std::string_view artifact_id) = 0;
};

// A store whose contents outlive the process.
class DurableContextStore : public ContextStore {};

// The rules every store shares, written once.
namespace context_store_rules {

// The window's digest: over the owner, feed, bounds and the record ids in
// order.
std::string window_digest(const ContextStoreFeed& feed, std::uint64_t from_sequence, std::uint64_t through_sequence,
                          const std::vector<std::string>& record_ids);
// context-history:<owner>/<feed>/<from>-<through>, owner and feed
// percent-encoded.
std::string window_uri(const ContextStoreFeed& feed, std::uint64_t from_sequence, std::uint64_t through_sequence);

void check_window(std::uint64_t from_sequence, std::uint64_t through_sequence, std::uint64_t head_sequence);
void check_record_feed(const ContextStoreFeed& feed, const RuntimeHistoryRecord& record);

// Builds a snapshot of records[from-1 .. through-1].
ContextHistoryRange make_range(const ContextStoreFeed& feed, std::uint64_t from_sequence,
                               std::uint64_t through_sequence, const std::vector<std::string>& record_ids);

// Checks that the records read for a range still form it; throws
// std::runtime_error otherwise.
void check_hydrated(const ContextHistoryRange& range, const std::vector<RuntimeHistoryRecord>& records);

std::string history_text(const std::vector<RuntimeHistoryRecord>& records);

// The append decision, given what the store holds for the feed: the head,
// the record at the new record's position (if any) and whether the message id
// is taken. nullopt means append.
struct AppendView {
  ContextStoreHead head;
  std::optional<std::string> id_at_position;
  bool message_id_taken = false;
};
std::optional<ContextStoreAppendResult> judge_append(const AppendView& view, const RuntimeHistoryRecord& record,
                                                     const std::optional<std::string>& expected_head);

}  // namespace context_store_rules

// A store in this process's memory. Each call holds the store's lock only
// while it reads or changes its maps; records are built and checked outside.
class InMemoryContextStore : public ContextStore {
 public:
  ContextStoreAppendResult append_history(const ContextStoreFeed& feed, const RuntimeHistoryRecord& record,
                                          const std::optional<std::string>& expected_head) override;
  ContextStoreHead history_head(const ContextStoreFeed& feed) override;
  std::optional<RuntimeHistoryRecord> history_record_by_message_id(const ContextStoreFeed& feed,
                                                                   std::string_view message_id) override;
  ContextHistoryRange snapshot_history(const ContextStoreFeed& feed, std::uint64_t from_sequence,
                                       std::uint64_t through_sequence) override;
  std::string hydrate_history(const ContextHistoryRange& range) override;
  std::vector<RuntimeHistoryRecord> hydrate_records(const ContextHistoryRange& range) override;
  ContextArtifactPutResult put_artifact(std::string_view owner_id, const ContextArtifact& artifact) override;
  std::optional<ContextArtifact> get_artifact(std::string_view owner_id, std::string_view artifact_id) override;

 private:
  using FeedKey = std::pair<std::string, std::string>;
  struct Feed {
    std::vector<RuntimeHistoryRecord> records;  // records[i] has sequence i + 1
    std::map<std::string, std::size_t, std::less<>> by_message_id;
  };

  std::mutex mutex_;
  std::map<FeedKey, Feed> feeds_;
  std::map<std::pair<std::string, std::string>, ContextArtifact> artifacts_;
};

}  // namespace tarvello
