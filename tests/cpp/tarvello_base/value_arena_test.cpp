#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/base/json.h"
#include "engine/core/base/json_parse.h"
#include "engine/core/base/value_arena.h"

namespace value_arena_test {

using tarvello::ArenaScope;
using tarvello::json;

namespace {

// Long texts and member names live on the heap even inside an arena; short
// ones in the string itself.
json document(int n, int salt = 0) {
  json items = json::array();
  for (int i = 0; i < n; ++i)
    items.push_back(json{{"id", i + salt},
                         {"name", "widget-" + std::to_string(i)},
                         {"a member name longer than sixteen bytes", "a text longer than the short-string buffer"},
                         {"tags", {"a", "b", nullptr, 0.5 + i}}});
  return json{{"title", "doc"}, {"items", std::move(items)}};
}

json in_arena(int n, int salt = 0) {
  ArenaScope scope(true);
  return document(n, salt);
}

// Parsed in an arena by a builder that counts while building, as the stores
// parse a large value (the text is made outside the arena).
json counted(const std::string& text) {
  ArenaScope scope(true);
  json value = tarvello::parse_json(text);
  scope.built(tarvello::first_block(value));
  return value;
}
json counted(int n, int salt = 0) { return counted(document(n, salt).dump()); }

bool sealed(const std::shared_ptr<json>& committed) { return tarvello::committed_block(committed).arena != nullptr; }

}  // namespace

TEST(DumpFinite, WritesWhatDumpWrites) {
  const json values[] = {json(nullptr),
                         json(true),
                         json(false),
                         json(0),
                         json(-7),
                         json(std::numeric_limits<std::int64_t>::min()),
                         json(std::numeric_limits<std::uint64_t>::max()),
                         json(0.1),
                         json(1.0),
                         json(-0.0),
                         json(1e20),
                         json(1e-5),
                         json(5e-324),
                         json(1.7976931348623157e308),
                         json(""),
                         json("plain"),
                         json("quote \" and \\ back"),
                         json("\b\f\n\r\t and \x01\x1f\x7f"),
                         json("héllo ✓ 𝄞"),
                         json::array(),
                         json::object(),
                         json{{"k", {1, 2.5, "x"}}, {"é\n", nullptr}, {"", json::object()}},
                         json::binary({1, 2, 3}),
                         document(20)};
  for (const json& v : values) {
    std::string out = "left over";
    ASSERT_TRUE(tarvello::dump_finite(v, out)) << v.dump();
    EXPECT_EQ(out, v.dump());
  }
}

TEST(DumpFinite, RefusesWhatDumpCannotWrite) {
  std::string out;
  for (double x : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()})
    EXPECT_FALSE(tarvello::dump_finite(json{{"a", {1, x}}}, out));
  const json bad = json{{"k", std::string("\xff\xfe")}};
  EXPECT_THROW(bad.dump(), json::type_error);
  EXPECT_THROW(tarvello::dump_finite(bad, out), json::type_error);
}

TEST(ValueArena, ACommittedValueOwnsItsArenaAndFreesItAtOnce) {
  const std::size_t before = tarvello::live_arenas();
  {
    auto committed = tarvello::make_committed(in_arena(300));
    EXPECT_TRUE(sealed(committed));
    EXPECT_EQ(tarvello::live_arenas(), before + 1);
    EXPECT_EQ(*committed, document(300));
    // Held elsewhere too: still one arena, freed with the last holder.
    std::shared_ptr<const json> other = committed;
    committed.reset();
    EXPECT_EQ(*other, document(300));
  }
  EXPECT_EQ(tarvello::live_arenas(), before);
  // Small or heap-built values have no arena to own.
  EXPECT_FALSE(sealed(tarvello::make_committed(document(300))));
  json small;
  {
    ArenaScope not_large(false);
    small = document(3);
  }
  EXPECT_FALSE(sealed(tarvello::make_committed(std::move(small))));
  EXPECT_EQ(tarvello::live_arenas(), before);
}

TEST(ValueArena, AValueCommittedAsItsBuilderCountedItIsSealedByThatCount) {
  const std::size_t before = tarvello::live_arenas();
  {
    // Long texts early in objects that grow after them, nested too.
    json expected = {{"lead", std::string(40, 'l')},
                     {"nested", {{"deep", std::string(50, 'd')}, {"more", 1}, {"and", 2}}},
                     {"items", document(300)["items"]}};
    json built = counted(expected.dump());
    const void* root = tarvello::first_block(built);
    EXPECT_EQ(tarvello::arena_of(root)->built_root(), root);
    auto committed = tarvello::make_committed(std::move(built));
    EXPECT_TRUE(sealed(committed));
    EXPECT_EQ(*committed, expected);
  }
  // Its heap texts were noted while building and freed with the arena (a
  // missed or stale note is a leak or a double free under the sanitizers).
  EXPECT_EQ(tarvello::live_arenas(), before);
}

// A value a builder counted, changed before it is committed: the count no
// longer says which blocks the committed value owns. Each is sealed only as a
// walk finds it, and no block anyone holds is freed with an arena.
struct AfterTheBuild {
  const char* name;
  void (*change)(json& built, json& kept);
  bool root_sealed;
};

const AfterTheBuild kAfterTheBuild[] = {
    {"a part taken out, the rest committed",
     [](json& built, json& kept) {
       tarvello::forgo_built_count(built);
       kept = std::move(built["items"][7]);
     },
     false},
    {"a member erased", [](json& built, json&) { built["items"].erase(built["items"].begin() + 3); }, true},
    {"a heap value put into a member that held no block",
     [](json& built, json&) {
       tarvello::forgo_built_count(built);
       built["items"][0]["id"] = json{{"put in", std::string(40, 'p')}};
     },
     false},
};

class ValueArenaAfterTheBuild : public ::testing::TestWithParam<AfterTheBuild> {};

TEST_P(ValueArenaAfterTheBuild, IsSealedOnlyAsAWalkFindsIt) {
  const std::size_t before = tarvello::live_arenas();
  json built = counted(300);
  json expected = document(300);
  json kept, kept_expected;
  GetParam().change(built, kept);
  GetParam().change(expected, kept_expected);
  auto committed = tarvello::make_committed(std::move(built));
  EXPECT_EQ(sealed(committed), GetParam().root_sealed);
  EXPECT_EQ(*committed, expected);
  committed.reset();
  // Arenas made since may reuse freed spans; what was kept must not be among them.
  auto later = tarvello::make_committed(counted(300, 5));
  EXPECT_EQ(kept, kept_expected);
  kept = nullptr;
  later.reset();
  EXPECT_EQ(tarvello::live_arenas(), before);
}

INSTANTIATE_TEST_SUITE_P(Changes, ValueArenaAfterTheBuild, ::testing::ValuesIn(kAfterTheBuild),
                         [](const auto& instance) {
                           std::string name;
                           for (const char* c = instance.param.name; *c; ++c)
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           return name;
                         });

// Parts of a counted value committed apart, in either order of release: none
// is its builder's value, so the count seals none of them while the others
// live.
TEST(ValueArena, PartsOfACountedValueCommittedApart) {
  for (const bool first_part_first : {true, false}) {
    const std::size_t before = tarvello::live_arenas();
    json built = counted(R"({"a": )" + document(150).dump() + R"(, "b": )" + document(150, 3).dump() + "}");
    auto a = tarvello::make_committed(std::move(built["a"]));
    auto b = tarvello::make_committed(std::move(built["b"]));
    EXPECT_FALSE(sealed(a));
    EXPECT_FALSE(sealed(b));
    built = nullptr;
    (first_part_first ? a : b).reset();
    auto later = tarvello::make_committed(counted(300, 5));
    EXPECT_EQ(first_part_first ? *b : *a, document(150, first_part_first ? 3 : 0));
    a.reset();
    b.reset();
    later.reset();
    EXPECT_EQ(tarvello::live_arenas(), before);
  }
}

// A name given twice in the text: the value it first held is let go while
// building, with its noted text, so the builder forgoes its count.
TEST(ValueArena, ARepeatedNameInACountedParseIsSealedByAWalk) {
  const std::size_t before = tarvello::live_arenas();
  std::string text = document(300).dump();
  text.insert(1, R"("title": ")" + std::string(64, 't') + R"(", )");
  auto committed = tarvello::make_committed(counted(text));
  EXPECT_TRUE(sealed(committed));
  EXPECT_EQ(*committed, document(300));
  committed.reset();
  EXPECT_EQ(tarvello::live_arenas(), before);
}

TEST(ValueArena, APartMovedOutOutlivesTheValueItCameFrom) {
  const std::size_t before = tarvello::live_arenas();
  json built = in_arena(300);
  json part = std::move(built["items"][7]);
  auto committed = tarvello::make_committed(std::move(built));
  EXPECT_FALSE(sealed(committed));  // the arena holds a block the value does not
  committed.reset();
  EXPECT_EQ(tarvello::live_arenas(), before + 1);
  // Arenas made since may reuse freed spans; the part must not be among them.
  auto later = tarvello::make_committed(in_arena(300, 5));
  EXPECT_EQ(part, document(300)["items"][7]);
  part = nullptr;
  later.reset();
  EXPECT_EQ(tarvello::live_arenas(), before);
}

TEST(ValueArena, PartsOfOneValueCommittedApartAreFreedBlockByBlock) {
  const std::size_t before = tarvello::live_arenas();
  json built = in_arena(300);
  auto title = tarvello::make_committed(std::move(built["title"]));
  auto items = tarvello::make_committed(std::move(built["items"]));
  built = nullptr;
  EXPECT_FALSE(sealed(items));
  items.reset();
  EXPECT_EQ(tarvello::live_arenas(), before + 1);
  EXPECT_EQ(*title, "doc");
  title.reset();
  EXPECT_EQ(tarvello::live_arenas(), before);
}

TEST(ValueArena, ChangingOrReplacingASealedValueInPlace) {
  const std::size_t before = tarvello::live_arenas();
  std::shared_ptr<const json> held = tarvello::make_committed(in_arena(300));
  json& writable = tarvello::writable_committed(held);
  writable["items"].erase(writable["items"].begin(), writable["items"].begin() + 100);
  writable["items"].push_back(document(2));
  writable["added"] = std::string(100, 'x');
  json expected = document(300);
  expected["items"].erase(expected["items"].begin(), expected["items"].begin() + 100);
  expected["items"].push_back(document(2));
  expected["added"] = std::string(100, 'x');
  EXPECT_EQ(*held, expected);
  tarvello::recommit(held, in_arena(300, 9));
  EXPECT_TRUE(tarvello::committed_block(held).arena != nullptr);
  EXPECT_EQ(tarvello::live_arenas(), before + 1);
  tarvello::recommit(held, json(1));
  EXPECT_EQ(tarvello::live_arenas(), before);
  EXPECT_EQ(*held, 1);
}

// A builder that knows about how many bytes its value takes sizes the
// arena's first span: a span of whole granules, or a run of doubling spans
// when the value outgrows it. Spans of every size go back to be handed out
// again, kept apart by size: a span too small for what it is asked for would
// be written past its end (a fault the sanitizers report), and a value
// changed by the arena it shares a span with would compare unequal here.
TEST(ValueArena, AValueSizedForItsFirstSpan) {
  const std::size_t before = tarvello::live_arenas();
  const std::size_t first_spans[] = {1, 3 << 10, 4 << 10, 5 << 10, 9 << 10, 40 << 10, 64 << 10, 100 << 10};
  const int sizes[] = {3, 20, 60, 300};
  std::vector<std::shared_ptr<const json>> kept;
  std::vector<json> expected;
  for (int round = 0; round < 3; ++round)
    for (const std::size_t first_span : first_spans)
      for (const int n : sizes) {
        json built;
        {
          ArenaScope scope(true, first_span);
          built = tarvello::parse_json(document(n, round).dump());
          scope.built(tarvello::first_block(built));
        }
        auto committed = tarvello::make_committed(std::move(built));
        EXPECT_TRUE(sealed(committed)) << first_span << " bytes first, " << n << " items";
        // Every other value is kept while the next ones are built, so that
        // spans are freed and taken again in between.
        if ((n + round) % 2) {
          kept.push_back(std::move(committed));
          expected.push_back(document(n, round));
        }
      }
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(*kept[i], expected[i]);
  kept.clear();
  EXPECT_EQ(tarvello::live_arenas(), before);
}

TEST(ValueArena, AFailedBuildFreesItsArena) {
  const std::size_t before = tarvello::live_arenas();
  EXPECT_THROW(
      {
        ArenaScope scope(true);
        json partial = document(300);
        throw std::runtime_error("stop");
      },
      std::runtime_error);
  EXPECT_EQ(tarvello::live_arenas(), before);
}

TEST(ValueArena, ValuesBuiltOnOneThreadAreFreedOnAnother) {
  const std::size_t before = tarvello::live_arenas();
  constexpr int kThreads = 8;
  std::vector<std::vector<std::shared_ptr<const json>>> made(kThreads);
  std::vector<std::thread> builders;
  for (int t = 0; t < kThreads; ++t)
    builders.emplace_back([&made, t] {
      for (int i = 0; i < 20; ++i) {
        json built = in_arena(120, t);
        if (i % 2) {
          json part = std::move(built["items"][3]);  // freed block by block, here
        }
        made[static_cast<std::size_t>(t)].push_back(tarvello::make_committed(std::move(built)));
      }
    });
  for (auto& b : builders) b.join();
  std::vector<std::thread> freers;
  for (int t = 0; t < kThreads; ++t)
    freers.emplace_back([&made, t] {
      auto& mine = made[static_cast<std::size_t>((t + 1) % kThreads)];
      for (const auto& v : mine) EXPECT_EQ((*v)["items"][5]["id"], 5 + (t + 1) % kThreads);
      mine.clear();
    });
  for (auto& f : freers) f.join();
  EXPECT_EQ(tarvello::live_arenas(), before);
}

// Only a value make_committed made has a block to cast back to; in a build
// with debug checks any other value is refused before its neighbours are read.
TEST(ValueArenaDeathTest, OnlyACommittedValueHasABlock) {
  // The value's neighbours are null values, never the mark, whatever is read.
  auto values = std::make_shared<std::array<json, 4>>();
  std::shared_ptr<const json> plain(values, &values->front());
  EXPECT_DEBUG_DEATH((void)tarvello::committed_block(plain), "make_committed");
}

}  // namespace value_arena_test
