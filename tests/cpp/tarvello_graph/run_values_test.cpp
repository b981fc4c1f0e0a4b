// Run configuration deadlines, run status, state, tool sets and the in-memory store.
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "engine/core/graph/chat_json.h"
#include "engine/core/graph/graph_state.h"
#include "engine/core/graph/in_memory_store.h"
#include "engine/core/graph/run_context.h"
#include "engine/core/graph/run_metadata.h"
#include "engine/core/graph/run_result.h"
#include "engine/core/graph/tool_set.h"

namespace run_values_test {

namespace graph = tarvello::graph;
using tarvello::json;
using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

namespace {

// A timeout of 0 is a deadline that is due at once, not the absence of one.
TEST(Deadline, IsNowPlusTheTimeout) {
  const Clock::time_point now = Clock::now();
  EXPECT_EQ(graph::deadline_from_timeout_ms(0, now), now);
  EXPECT_EQ(graph::deadline_from_timeout_ms(1500, now) - now, std::chrono::milliseconds(1500));
}

// A fixed now, one second after the clock's epoch, makes the limit exact: (9223372036854775807 -
// 1000000000) / 1000000 is 9223372035854 whole milliseconds. That many still fit in a signed
// 64-bit nanosecond count, and one more does not.
TEST(Deadline, RemainingRangeIsTheLimit) {
  const Clock::time_point now{nanoseconds(1'000'000'000)};
  const std::uint64_t remaining = (static_cast<std::uint64_t>(INT64_MAX) - 1'000'000'000u) / 1'000'000u;
  EXPECT_NO_THROW(graph::deadline_from_timeout_ms(remaining, now));
  try {
    graph::deadline_from_timeout_ms(remaining + 1, now);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "timeout_ms exceeds the remaining steady-clock range");
  }
  // The largest unsigned value must be refused too, not wrapped into a small or negative duration
  // on its way to nanoseconds.
  EXPECT_THROW(graph::deadline_from_timeout_ms(UINT64_MAX, now), std::invalid_argument);
}

// The time left is signed so that the table can hold deadlines already past; the expected
// milliseconds are unsigned, as the function returns them.
struct RemainingCase {
  std::int64_t left_ns;
  std::uint64_t ms;
};

class Remaining : public ::testing::TestWithParam<RemainingCase> {};

// A deadline that has passed still gives a value, 0, and not an empty optional. Partial
// milliseconds are cut off: 999'999 ns gives 0 and 1'999'900 ns gives 1. One second past due must
// give 0 as well, where a plain conversion to unsigned would give a huge number.
TEST_P(Remaining, TruncatesToWholeMilliseconds) {
  const Clock::time_point now{nanoseconds(10'000'000'000)};
  auto left = graph::deadline_remaining_ms(now + nanoseconds(GetParam().left_ns), now);
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, GetParam().ms);
}

INSTANTIATE_TEST_SUITE_P(Table, Remaining,
                         ::testing::Values(RemainingCase{500'000, 0}, RemainingCase{999'999, 0},
                                           RemainingCase{1'000'000, 1}, RemainingCase{1'999'900, 1},
                                           RemainingCase{-1'000'000'000, 0}, RemainingCase{0, 0},
                                           RemainingCase{2'500'000'000, 2500}));

// The empty optional lets a caller tell "no deadline" from "no time left", which is 0.
TEST(Deadline, NoDeadlineHasNoRemainder) { EXPECT_FALSE(graph::deadline_remaining_ms(std::nullopt, Clock::now())); }

// The output is JSON text, parsed by the test. The name becomes part of the generated test's name,
// so it must be unique in the table and hold only letters, digits and underscores.
struct StatusCase {
  const char* name;
  const char* output;
  bool interrupted;
  graph::RunStatus status;
  bool step_limit;
  bool safe_point;
};

class Status : public ::testing::TestWithParam<StatusCase> {};

// The status depends on both the output and the interrupted flag, while the two flag queries
// follow the output alone: an interrupted result can still report its safe point.
TEST_P(Status, DerivedFromTheOutput) {
  graph::RunResult result;
  result.set_output(json::parse(GetParam().output));
  result.interrupted = GetParam().interrupted;
  EXPECT_EQ(result.status(), GetParam().status);
  EXPECT_EQ(result.max_steps_exhausted(), GetParam().step_limit);
  EXPECT_EQ(result.safe_point_reached(), GetParam().safe_point);
}

using RS = graph::RunStatus;
// The rows fix an order of precedence: an interrupt beats a safe point, and a safe point beats the
// step limit. With both flags set the status is SafePoint, yet max_steps_exhausted() stays true.
// Only a JSON true counts as a flag; 1, "true" and null do not, and bookkeeping or output of
// another shape reads as no flags instead of throwing.
INSTANTIATE_TEST_SUITE_P(
    Table, Status,
    ::testing::Values(
        StatusCase{"empty", "null", false, RS::Completed, false, false},
        StatusCase{"plain_state", R"({"x": 1})", false, RS::Completed, false, false},
        StatusCase{"step_limit", R"({"_tarvello": {"max_steps_exhausted": true}})", false, RS::StepLimit, true, false},
        StatusCase{"safe_point", R"({"_tarvello": {"safe_point": true}})", false, RS::SafePoint, false, true},
        StatusCase{"both_flags", R"({"_tarvello": {"safe_point": true, "max_steps_exhausted": true}})", false,
                   RS::SafePoint, true, true},
        StatusCase{"interrupt_wins", R"({"_tarvello": {"safe_point": true}})", true, RS::Interrupted, false, true},
        StatusCase{"false_flags", R"({"_tarvello": {"safe_point": false, "max_steps_exhausted": false}})", false,
                   RS::Completed, false, false},
        StatusCase{"number_flag", R"({"_tarvello": {"safe_point": 1}})", false, RS::Completed, false, false},
        StatusCase{"string_flag", R"({"_tarvello": {"max_steps_exhausted": "true"}})", false, RS::Completed, false,
                   false},
        StatusCase{"null_flag", R"({"_tarvello": {"safe_point": null}})", false, RS::Completed, false, false},
        StatusCase{"bookkeeping_not_object", R"({"_tarvello": [true]})", false, RS::Completed, false, false},
        StatusCase{"array_output", R"([{"_tarvello": {"safe_point": true}}])", false, RS::Completed, false, false},
        StatusCase{"string_output", R"("done")", true, RS::Interrupted, false, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A result frees its output member by member down to a depth, and leaves what
// lies deeper to the JSON library's own non-recursive destructor.
TEST(RunResult, FreesADeepOutput) {
  // Each turn moves the value built so far into a new one-element array, as a copy would walk the
  // whole depth again. At 200000 levels, a destructor that called itself once per level could
  // exhaust the stack.
  json deep = json::array();
  for (int i = 0; i < 200000; ++i) deep = json::array({std::move(deep)});
  auto result = std::make_unique<graph::RunResult>();
  result->set_output(json{{"channels", {{"deep", std::move(deep)}}}});
  // The move hands the deep output on, so the reset destroys only the emptied source. The value is
  // then freed by the assignment below, a separate path from the destructor.
  graph::RunResult moved = std::move(*result);
  result.reset();
  moved = graph::RunResult();  // the old output goes through assignment
  EXPECT_TRUE(moved.output().is_null());

  // The same depth built from objects, this time freed by calling the release function directly.
  // It must leave an empty value of the same kind, an object and not null.
  json again = json::object();
  for (int i = 0; i < 200000; ++i) again = json::object({{"next", std::move(again)}});
  tarvello::release_members(again);
  EXPECT_TRUE(again.is_object() && again.empty());
}

// The source is destroyed before anything is compared, so a copy or a moved result that still
// leaned on its storage would show here. This output is wide, with 1000 members, where the test
// above has a deep one.
TEST(RunResult, CopiesAndMovesKeepTheOutput) {
  json wide = json::object();
  for (int i = 0; i < 1000; ++i) wide["k" + std::to_string(i)] = json{{"v", json::array({i, "text of some length"})}};
  auto result = std::make_unique<graph::RunResult>();
  result->set_output(json{{"channels", {{"wide", wide}}}, {"_tarvello", {{"step", 3}}}});
  result->interrupt_value = json::array({json::object({{"a", json::array({1, 2})}})});
  graph::RunResult copy = *result;
  graph::RunResult moved = std::move(*result);
  result.reset();
  EXPECT_EQ(copy.output(), moved.output());
  EXPECT_EQ(copy.output()["channels"]["wide"], wide);
  EXPECT_EQ(copy.interrupt_value.dump(), R"([{"a":[1,2]}])");
}

// Setting the undeclared "a" creates it after "b", which gives the order b, a. Declaring does not
// raise a version: "b" is at 2 from its two writes, and the global version is 3 from those and the
// one write to "a".
TEST(GraphState, ChannelsKeepDeclarationOrderAndVersions) {
  graph::GraphState state;
  state.declare("b");
  state.set("a", 1);
  state.set("b", "x");
  state.set("b", "y");
  EXPECT_EQ(state.channel_names(), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(state.get("b"), json("y"));
  EXPECT_TRUE(state.get("missing").is_null());
  EXPECT_EQ(state.channel_version("b"), 2u);
  EXPECT_EQ(state.channel_version("missing"), 0u);
  EXPECT_EQ(state.global_version(), 3u);
  EXPECT_EQ(state.serialize()["global_version"], 3);
}

// Few channels are found by name, many through an index: both ways, and
// after a restore that puts the channels in another order.
class ManyChannels : public ::testing::TestWithParam<int> {};

TEST_P(ManyChannels, FoundByNameAndByPlaceAfterARestore) {
  // At least two channels are needed. With one, "c1" would be missing after the restore, the write
  // to it would create it, and the final count would be n + 2 instead of n + 1.
  const int n = GetParam();
  auto name = [](int i) { return "c" + std::to_string(i); };
  graph::GraphState state;
  for (int i = 0; i < n; ++i) state.declare(name(i), i);
  state.set(name(n - 1), "last");
  state.set(name(0), "first", nullptr, /*hint=*/static_cast<std::size_t>(n - 1));  // a wrong hint is only a hint
  EXPECT_EQ(state.get(name(n - 1)), json("last"));
  EXPECT_EQ(state.get(name(0)), json("first"));
  // The version is 1 because only the write counts, not the initial value given when the channel
  // was declared.
  EXPECT_EQ(state.channel_version(name(0)), 1u);

  // The JSON object keeps insertion order, so filling it from the last channel down reverses the
  // places. With 16 channels "c14" comes to place 1 and "c1" to place 14; with 3 channels "c1"
  // stays at place 1.
  json reversed = json::object();
  for (int i = n - 1; i >= 0; --i) reversed[name(i)] = state.get(name(i));
  graph::GraphState restored;
  restored.restore(graph::ChannelValues(reversed), graph::ChannelVersions(json::object()));
  restored.set(name(1), "again", nullptr, /*hint=*/1);  // the hint now points at another channel
  EXPECT_EQ(restored.get(name(1)), json("again"));
  EXPECT_EQ(restored.get(name(0)), json("first"));
  // A channel declared after the restore must join the others without disturbing how they are
  // found, so an old one is written and read again afterwards.
  restored.declare("extra", true);
  restored.set(name(n - 1), "later");
  EXPECT_TRUE(restored.has_channel("extra"));
  EXPECT_EQ(restored.get(name(n - 1)), json("later"));
  EXPECT_EQ(restored.channel_names().size(), static_cast<std::size_t>(n + 1));
  EXPECT_FALSE(restored.has_channel("missing"));

  // Copies (a run starts from one) find the same channels; what one copy
  // declares, the state it came from and the other copies do not have.
  graph::GraphState copy = state, other = state;
  copy.declare("only_in_copy", 1);
  // This assigns over a state that already has channels, while the line above constructs copies.
  // The old contents must give way completely, including whatever is used to find channels by
  // name.
  other = copy;
  other.declare("only_in_other", 2);
  EXPECT_EQ(copy.get("only_in_copy"), json(1));
  EXPECT_FALSE(copy.has_channel("only_in_other"));
  EXPECT_FALSE(state.has_channel("only_in_copy"));
  EXPECT_EQ(other.get("only_in_copy"), json(1));
  EXPECT_EQ(other.get("only_in_other"), json(2));
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(copy.get(name(i)), state.get(name(i)));
    EXPECT_EQ(other.get(name(i)), state.get(name(i)));
  }
}

INSTANTIATE_TEST_SUITE_P(GraphState, ManyChannels, ::testing::Values(3, 16, 17, 40));

// A snapshot shares the committed values; a later write replaces a value (or
// copies it before changing it in place) and never reaches the snapshot.
TEST(GraphState, SnapshotsShareValuesThatLaterWritesLeaveAlone) {
  // Equal addresses, not just equal values, show that the snapshot shares its values with the
  // state. An implementation that copied them would pass a comparison by value.
  graph::GraphState state;
  state.declare("log", json::array());
  state.set("doc", json{{"text", "first"}});
  graph::ChannelValues before = state.snapshot();
  EXPECT_EQ(before.find("doc").get(), state.peek("doc"));
  EXPECT_EQ(before.find("log").get(), state.peek("log"));

  // The snapshot still holds this value, so the update must work on a copy; the snapshot's log
  // stays empty while the state's becomes [1].
  state.update("log", [](json& v) { v.push_back(1); });
  state.set("doc", json{{"text", "second"}});
  EXPECT_EQ(*before.find("log"), json::array());
  EXPECT_EQ(*before.find("doc"), (json{{"text", "first"}}));

  // Held by nothing else now: changed in place, at the same address.
  const json* log = state.peek("log");
  state.update("log", [](json& v) { v.push_back(2); });
  EXPECT_EQ(state.peek("log"), log);
  EXPECT_EQ(state.get("log"), json::array({1, 2}));

  // Restoring shares the snapshot's values too, so the first update here has to copy again. The
  // result is [3] and not [1, 2, 3], because the snapshot predates the other state's updates.
  graph::GraphState restored;
  restored.restore(before, graph::ChannelVersions(json::object()));
  EXPECT_EQ(restored.peek("doc"), before.find("doc").get());
  restored.update("log", [](json& v) { v.push_back(3); });
  EXPECT_EQ(*before.find("log"), json::array());
  EXPECT_EQ(restored.get("log"), json::array({3}));
}

// Tool arguments given as a JSON object come back as compact JSON text. A malformed message is
// accepted when it is set and refused only when the channel is read as messages.
TEST(GraphState, MessagesReadAsChatMessages) {
  graph::GraphState state;
  state.set("messages", json::parse(R"([{"role": "user", "content": "hi"},
      {"role": "assistant", "content": "", "tool_calls": [{"id": "c1", "name": "f", "arguments": {"q": 1}}]}])"));
  auto messages = state.get_messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].content, "hi");
  EXPECT_EQ(messages[1].tool_calls[0].arguments, R"({"q":1})");
  state.set("messages", json::parse(R"([{"role": 5}])"));
  EXPECT_THROW(state.get_messages(), std::invalid_argument);
}

// The false tool_retryable leaves no key, while the empty content is still written. Arguments
// remain a string, hence the escaped quotes. The last check reads the JSON back and writes it
// again, which must change nothing.
TEST(ChatJson, WritesOnlyKeysThatCarrySomething) {
  tarvello::ChatMessage m;
  m.role = "assistant";
  m.tool_calls.push_back({"c1", "lookup", R"({"q":"x"})"});
  m.tool_retryable = false;
  m.tool_effect_uncertain = true;
  json j = graph::chat_message_to_json(m);
  EXPECT_EQ(j.dump(), R"({"role":"assistant","content":"","tool_calls":[{"id":"c1","name":"lookup",)"
                      R"("arguments":"{\"q\":\"x\"}"}],"tool_effect_uncertain":true})");
  EXPECT_EQ(graph::chat_message_to_json(graph::chat_message_from_json(j)), j);
}

// Only a null entry is refused, with its message checked as well as its type; an empty list makes
// a valid, empty set.
TEST(ToolSet, RefusesANullTool) {
  graph::ToolSet::List tools;
  tools.push_back(nullptr);
  try {
    graph::ToolSet set(std::move(tools));
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "ToolSet cannot own a null Tool");
  }
  EXPECT_TRUE(graph::ToolSet(graph::ToolSet::List{}).empty());
}

// Each pair is a search limit and the number of items expected from a store that holds three.
class StoreSearch : public ::testing::TestWithParam<std::pair<std::int32_t, std::size_t>> {};

// The limit is signed, so negative values must be caught before they are used as a size: -1 and
// INT32_MIN give nothing, not everything. A limit above the number of items gives all 3.
TEST_P(StoreSearch, LimitOfZeroOrBelowGivesNothing) {
  graph::InMemoryStore store;
  for (const char* key : {"a", "b", "c"}) store.put({"users", "u1"}, key, 1);
  EXPECT_EQ(store.search({"users"}, GetParam().first).size(), GetParam().second);
}

INSTANTIATE_TEST_SUITE_P(Limits, StoreSearch,
                         ::testing::Values(std::make_pair(0, 0u), std::make_pair(-1, 0u), std::make_pair(INT32_MIN, 0u),
                                           std::make_pair(1, 1u), std::make_pair(2, 2u), std::make_pair(100, 3u)));

// The "u2" item goes in before the "u1" item, so the ordered results further down cannot come from
// insertion order.
TEST(InMemoryStore, PutGetSearchDeleteAndNamespaces) {
  graph::InMemoryStore store;
  store.put({"users", "u2"}, "k", 2);
  store.put({"users", "u1"}, "k", 1);
  store.put({"usersx"}, "k", 3);
  store.put({"users", "u1", "prefs"}, "theme", "dark");
  EXPECT_EQ(store.size(), 4u);
  auto item = store.get({"users", "u1"}, "k");
  ASSERT_TRUE(item);
  const auto created = item->created_at;
  // Writing an existing key replaces the value but keeps the creation time. The update time is
  // only required not to be earlier, since both writes may fall on the same clock tick.
  store.put({"users", "u1"}, "k", 10);
  item = store.get({"users", "u1"}, "k");
  EXPECT_EQ(item->value, 10);
  EXPECT_EQ(item->created_at, created);
  EXPECT_GE(item->updated_at, created);

  // A prefix matches whole namespace parts, not text, and reaches nested namespaces: the three are
  // u1, u1/prefs and u2.
  auto found = store.search({"users"}, 100);
  ASSERT_EQ(found.size(), 3u);  // "usersx" is no part of "users"
  EXPECT_EQ(found[0].ns, (graph::Namespace{"users", "u1"}));
  EXPECT_EQ(store.list_namespaces({"users"}),
            (std::vector<graph::Namespace>{{"users", "u1"}, {"users", "u1", "prefs"}, {"users", "u2"}}));
  // An empty prefix matches every namespace, "usersx" included, which makes 4.
  EXPECT_EQ(store.list_namespaces({}).size(), 4u);

  store.delete_item({"users", "u2"}, "k");
  store.delete_item({"users", "u2"}, "k");  // deleting nothing is fine
  EXPECT_FALSE(store.get({"users", "u2"}, "k"));
  EXPECT_EQ(store.size(), 3u);
}

}  // namespace

}  // namespace run_values_test
