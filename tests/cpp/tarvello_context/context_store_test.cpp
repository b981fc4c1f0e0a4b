// The in-memory context store: a feed's history grows one record at a time,
// each naming the one before it, and a window of it reads back only while it
// is what was snapshotted.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/canonical/canonical_json.h"
#include "engine/core/context/context_store.h"

namespace context_store_test {

namespace {

using namespace tarvello;

// Builds a record whose message text follows from its sequence alone, such as "message 3". The
// default feed id matches the fixture's feed_, so a test passes another one only to provoke a
// mismatch.
RuntimeHistoryRecord record(std::uint64_t sequence, std::optional<std::string> predecessor, std::string message_id,
                            std::string feed_id = "feed") {
  RuntimeHistoryRecordData d;
  d.feed_id = std::move(feed_id);
  d.sequence = sequence;
  d.message_id = std::move(message_id);
  d.message.parts.push_back(ovra::Text{"message " + std::to_string(sequence)});
  d.predecessor_id = std::move(predecessor);
  return RuntimeHistoryRecord::create(std::move(d));
}

class ContextStoreTest : public ::testing::Test {
 protected:
  // Appends records 1..count to feed_ and returns them.
  std::vector<RuntimeHistoryRecord> fill(int count) {
    std::vector<RuntimeHistoryRecord> records;
    std::optional<std::string> previous;
    for (int i = 1; i <= count; ++i) {
      records.push_back(record(i, previous, "m-" + std::to_string(i)));
      // The last record's id serves twice: as the predecessor inside the new record and as the
      // head the store is expected to have. Both are empty for record 1. This is EXPECT and not
      // ASSERT because ASSERT cannot be used in a function that returns a value.
      EXPECT_EQ(store_.append_history(feed_, records.back(), previous), ContextStoreAppendResult::Appended);
      previous = records.back().id();
    }
    return records;
  }

  InMemoryContextStore store_;
  ContextStoreFeed feed_{"owner", "feed"};
};

TEST_F(ContextStoreTest, AppendExtendsTheChainOnly) {
  // A feed nobody has written to reads as sequence 0 with no record id and is not an error.
  EXPECT_EQ(store_.history_head(feed_).sequence, 0u);
  EXPECT_FALSE(store_.history_head(feed_).record_id);
  auto records = fill(2);
  const std::string head = records.back().id();
  EXPECT_EQ(store_.history_head(feed_).sequence, 2u);
  EXPECT_EQ(store_.history_head(feed_).record_id, head);

  // The same record again (a retry) holds its position, whatever head it expected.
  EXPECT_EQ(store_.append_history(feed_, records[1], records[0].id()), ContextStoreAppendResult::AlreadyPresent);

  struct Case {
    const char* what;
    RuntimeHistoryRecord record;
    std::optional<std::string> expected_head;
  };
  // The feed stands at sequence 2, so only a record 3 that names head can extend it. The last case
  // has the same record arguments as the append accepted further down, which leaves the stale head
  // as its only fault.
  const std::vector<Case> conflicts{
      {"another record at a held position", record(2, records[0].id(), "m-other"), std::nullopt},
      {"a gap", record(4, head, "m-4"), std::nullopt},
      {"a wrong predecessor", record(3, records[0].id(), "m-3"), std::nullopt},
      {"no predecessor past the first", record(3, std::nullopt, "m-3"), std::nullopt},
      {"a message id the feed holds", record(3, head, "m-1"), std::nullopt},
      {"a stale expected head", record(3, head, "m-3"), records[0].id()},
  };
  for (const auto& c : conflicts) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(store_.append_history(feed_, c.record, c.expected_head), ContextStoreAppendResult::Conflict);
  }
  // Refused appends leave the head where it was.
  EXPECT_EQ(store_.history_head(feed_).sequence, 2u);

  EXPECT_EQ(store_.append_history(feed_, record(3, head, "m-3"), head), ContextStoreAppendResult::Appended);
  auto found = store_.history_record_by_message_id(feed_, "m-2");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id(), records[1].id());
  EXPECT_FALSE(store_.history_record_by_message_id(feed_, "m-9"));
  // Feeds are kept apart: another owner's feed of the same name is empty.
  EXPECT_EQ(store_.history_head({"another owner", "feed"}).sequence, 0u);
}

TEST_F(ContextStoreTest, AppendRefusesARecordOfAnotherFeed) {
  // The record carries its own feed id, "elsewhere", which disagrees with the feed it is appended
  // to. That is a caller's error and throws, unlike the conflicts above, which are returned as a
  // result.
  EXPECT_THROW(store_.append_history(feed_, record(1, std::nullopt, "m-1", "elsewhere"), std::nullopt),
               std::invalid_argument);
  // The byte 0xFF never occurs in UTF-8. The record itself fits the feed name, so the owner is
  // what gets refused.
  EXPECT_THROW(store_.append_history({"\xff", "feed"}, record(1, std::nullopt, "m-1"), std::nullopt),
               std::invalid_argument);
}

TEST_F(ContextStoreTest, WindowSnapshotsAndHydrates) {
  auto records = fill(4);
  // Both ends are included, so 2 to 3 covers two records, found at indexes 1 and 2 of the vector.
  auto range = store_.snapshot_history(feed_, 2, 3);
  EXPECT_EQ(range.owner_id, "owner");
  EXPECT_EQ(range.feed_id, "feed");
  EXPECT_EQ(range.from_sequence, 2u);
  EXPECT_EQ(range.through_sequence, 3u);
  EXPECT_EQ(range.artifact_uri, "context-history:owner/feed/2-3");
  // The digest covers the feed, the bounds and the record ids in order.
  EXPECT_EQ(range.digest, context_store_rules::window_digest(feed_, 2, 3, {records[1].id(), records[2].id()}));

  auto hydrated = store_.hydrate_records(range);
  ASSERT_EQ(hydrated.size(), 2u);
  EXPECT_EQ(hydrated[0].id(), records[1].id());
  EXPECT_EQ(hydrated[1].id(), records[2].id());
  // One canonical array of the records' inline texts.
  EXPECT_EQ(store_.hydrate_history(range),
            "[" + records[1].serialize_canonical() + "," + records[2].serialize_canonical() + "]");
  // Reading throws on text that is not canonical, so this shows that the joined array is canonical
  // as a whole and not just record by record.
  EXPECT_NO_THROW(canonical::read(store_.hydrate_history(range)));

  // A window of one record, and the whole history.
  EXPECT_EQ(store_.hydrate_records(store_.snapshot_history(feed_, 4, 4)).size(), 1u);
  EXPECT_EQ(store_.hydrate_records(store_.snapshot_history(feed_, 1, 4)).size(), 4u);
}

TEST_F(ContextStoreTest, WindowOutsideTheHistoryIsRefused) {
  fill(3);
  // Against a history of 1 to 3, these start before the first record, run backwards, end past the
  // head, and lie wholly past it.
  for (auto [from, through] : {std::pair<std::uint64_t, std::uint64_t>{0, 1}, {2, 1}, {2, 4}, {4, 4}}) {
    SCOPED_TRACE(std::to_string(from) + ".." + std::to_string(through));
    EXPECT_THROW(store_.snapshot_history(feed_, from, through), std::invalid_argument);
  }
  EXPECT_THROW(store_.snapshot_history({"owner", "empty"}, 1, 1), std::invalid_argument);
}

TEST_F(ContextStoreTest, WindowThatNoLongerMatchesIsRefused) {
  fill(3);
  auto range = store_.snapshot_history(feed_, 1, 2);

  auto other_digest = range;
  // A well-formed digest for the right feed and bounds but over other record ids, so nothing
  // except the comparison with the stored records can reject it.
  other_digest.digest = context_store_rules::window_digest(feed_, 1, 2, {"x", "y"});
  EXPECT_THROW(store_.hydrate_records(other_digest), std::runtime_error);

  // The same digest over a window the URI does not name.
  auto moved = range;
  // The fields now say 1 to 3 while the URI still says 1 to 2. The check accepts any standard
  // exception, so it does not fix which of the two disagreements, URI or digest, is reported.
  moved.through_sequence = 3;
  EXPECT_THROW(store_.hydrate_records(moved), std::exception);
  auto renamed = range;
  // The reverse case: the fields and digest still agree and the URI alone is off. It is refused as
  // an invalid argument, where a digest mismatch is a runtime error.
  renamed.artifact_uri = "context-history:owner/feed/1-3";
  EXPECT_THROW(store_.hydrate_records(renamed), std::invalid_argument);
}

TEST_F(ContextStoreTest, ArtifactsAreKeptPerOwnerByTheirText) {
  ContextArtifactData d;
  d.producer_id = "producer";
  d.media_type = "text/plain";
  d.content = "summary";
  auto artifact = ContextArtifact::create(d);
  EXPECT_EQ(store_.put_artifact("owner", artifact), ContextArtifactPutResult::Stored);
  // Storing the same artifact again is harmless and is told apart from the first time by its
  // result.
  EXPECT_EQ(store_.put_artifact("owner", artifact), ContextArtifactPutResult::AlreadyPresent);
  auto back = store_.get_artifact("owner", artifact.id());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->serialize_canonical(), artifact.serialize_canonical());
  // An id is looked up under its owner, so knowing the id alone does not find another owner's
  // artifact.
  EXPECT_FALSE(store_.get_artifact("another owner", artifact.id()));
}

}  // namespace

}  // namespace context_store_test
