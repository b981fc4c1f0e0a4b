/*
 * Pins down the ownership rules of the record list: elements keep their address and can be shared
 * beyond the list's own hold on them, yet copying a list duplicates its records. A last test fixes
 * the JSON defaults of the chat records.
 */
#include "engine/core/base/record_list.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/core/base/chat.h"

namespace record_list_test {

using tarvello::RecordList;
using tarvello::ToolCall;

TEST(RecordList, ElementsKeepTheirAddressWhileTheListChanges) {
  RecordList<ToolCall> calls{{"a", "f", "{}"}};
  ToolCall* first = &calls[0];
  auto share = calls.share(0);
  // This many insertions would move the elements of a plain contiguous array several times.
  for (int i = 0; i < 10000; ++i) calls.push_back({std::to_string(i), "", ""});
  EXPECT_EQ(first, &calls[0]);
  // The list gives up its hold here, and the share alone keeps the record alive.
  calls.clear();
  EXPECT_EQ(share->id, "a");
}

TEST(RecordList, CopiesAreDeep) {
  RecordList<ToolCall> a{{"a", "", ""}};
  RecordList<ToolCall> b = a;
  b[0].id = "b";
  EXPECT_EQ(a[0].id, "a");
  a = b;
  EXPECT_EQ(a[0].id, "b");
  EXPECT_NE(&a[0], &b[0]);
  const auto& same = a;  // self-assignment, through a reference the compiler does not flag
  a = same;
  EXPECT_EQ(a.size(), 1u);
}

TEST(RecordList, InsertTakeTruncateAndIterate) {
  RecordList<ToolCall> l{{"a", "", ""}, {"c", "", ""}};
  l.insert(1, {"b", "", ""});
  std::string ids;
  for (const auto& c : l) ids += c.id;
  EXPECT_EQ(ids, "abc");
  auto taken = l.take(0);
  EXPECT_EQ(taken->id, "a");
  // Taking "a" left "b" and "c", so cutting to one element keeps "b".
  l.truncate(1);
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l.front().id, "b");
  EXPECT_EQ(l.to_vector().size(), 1u);
}

TEST(ChatRecords, Defaults) {
  tarvello::ChatMessage m;
  EXPECT_TRUE(m.reasoning_details.is_array());
  EXPECT_TRUE(m.reasoning_details.empty());
  EXPECT_TRUE(tarvello::GeneratedArtifact{}.metadata.is_object());
  EXPECT_TRUE(tarvello::ChatTool{}.parameters.is_null());
}

}  // namespace record_list_test
