/*
 * Checks that a node cache finds results by the whole key, evicts the least recently used entry at
 * its bound, and forgets one execution's entries without touching the rest. Cached results carry a
 * single integer, so a hit on the wrong entry shows as a wrong number. Sizes and counters are
 * asserted beside the contents, so an extra lookup or store in a test can shift later
 * expectations.
 */
#include "engine/core/graph/node_cache.h"

#include <gtest/gtest.h>

namespace node_cache_test {

using namespace tarvello;
using namespace tarvello::graph;

namespace {

// The arguments come as node, state, execution, while the key itself takes execution before state.
// An empty execution makes a reusable entry that belongs to no run.
NodeCacheKey key(const std::string& node, const std::string& state, const std::string& execution = {}) {
  return NodeCacheKey{node, execution, state};
}

NodeResult result(int v) {
  NodeResult r;
  r.writes.push_back(ChannelWrite{"c", v, ChannelWrite::Mode::REDUCE});
  return r;
}

// Call this only on a hit: neither the optional nor the list of writes is checked.
int value_of(const std::optional<NodeResult>& r) { return r->writes[0].value.get<int>(); }

}  // namespace

TEST(NodeCache, HitsAndMissesCompareWholeKeys) {
  NodeCache cache;
  EXPECT_FALSE(cache.lookup(key("a", "{}")));
  cache.store(key("a", "{}"), result(1));
  cache.store(key("a", "{}", "run-2"), result(2));
  EXPECT_EQ(value_of(cache.lookup(key("a", "{}"))), 1);
  EXPECT_EQ(value_of(cache.lookup(key("a", "{}", "run-2"))), 2);
  EXPECT_FALSE(cache.lookup(key("b", "{}")));
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.hit_count(), 2u);
  EXPECT_EQ(cache.miss_count(), 2u);
}

TEST(NodeCache, BoundEvictsLeastRecentlyUsed) {
  NodeCache cache;
  cache.set_max_entries(2);
  cache.store(key("a", "1"), result(1));
  cache.store(key("a", "2"), result(2));
  ASSERT_TRUE(cache.lookup(key("a", "1")));  // "1" is now the most recent
  cache.store(key("a", "3"), result(3));
  EXPECT_TRUE(cache.lookup(key("a", "1")));
  EXPECT_FALSE(cache.lookup(key("a", "2")));
  EXPECT_EQ(cache.eviction_count(), 1u);
  cache.set_max_entries(1);  // lowering evicts at once
  EXPECT_EQ(cache.size(), 1u);
  // Storing "3" over the bound of 2 evicted one entry and lowering the bound to 1 evicted another.
  EXPECT_EQ(cache.eviction_count(), 2u);
  cache.set_max_entries(0);  // unbounded again
  cache.store(key("a", "4"), result(4));
  cache.store(key("a", "5"), result(5));
  EXPECT_EQ(cache.size(), 3u);
  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.max_entries(), 0u);
}

TEST(NodeCache, DroppingAnExecutionKeepsOtherExecutionsAndReusableEntries) {
  NodeCache cache;
  cache.store(key("a", "1", "run-1"), result(1));
  cache.store(key("b", "1", "run-1"), result(2));
  cache.store(key("a", "1", "run-2"), result(3));
  cache.store(key("a", "1"), result(4));
  cache.drop_execution("run-1");
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_FALSE(cache.lookup(key("a", "1", "run-1")));
  EXPECT_EQ(value_of(cache.lookup(key("a", "1", "run-2"))), 3);
  EXPECT_EQ(value_of(cache.lookup(key("a", "1"))), 4);
  cache.drop_execution("");  // names no execution: reusable entries stay
  cache.drop_execution("run-2");
  EXPECT_EQ(cache.size(), 1u);
  // An evicted execution entry is not counted again when its run ends.
  cache.set_max_entries(1);
  // The reusable entry already fills the bound of 1, so this store evicts it and dropping run-3
  // leaves nothing.
  cache.store(key("c", "1", "run-3"), result(5));
  cache.drop_execution("run-3");
  EXPECT_EQ(cache.size(), 0u);
}

}  // namespace node_cache_test
