// Typed provider messages carried by channel writes and captured by the graph state.
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/graph/graph_state.h"
#include "engine/core/graph/provider_messages_write.h"

namespace typed_messages_test {

namespace graph = tarvello::graph;
using tarvello::json;

namespace {

// Builds a message with a single text part. The id stays empty unless a test passes one, which
// lets a test tell a captured typed message from one rebuilt out of JSON.
ovra::Message text_message(ovra::Role role, std::string text, std::string id = "") {
  ovra::Message m;
  m.id = std::move(id);
  m.role = role;
  m.parts.push_back(ovra::Text{std::move(text)});
  return m;
}

TEST(ProviderMessagesWrite, OutcomeWriteSharesTheOutcome) {
  ovra::Completion completion;
  completion.messages.push_back(text_message(ovra::Role::Assistant, "done"));
  auto outcome = tarvello::make_provider_outcome(std::move(completion));
  graph::ChannelWrite write = graph::provider_messages_write(outcome, graph::ChannelWrite::Mode::OVERWRITE);
  EXPECT_EQ(write.value, json::parse(R"([{"role":"assistant","content":"done"}])"));
  // Compares addresses, not contents: the write points at the outcome's own message list instead
  // of a copy.
  EXPECT_EQ(write.typed_messages.get(), &ovra::outcome_messages(*outcome));
  std::weak_ptr<const ovra::Outcome> watch = outcome;
  outcome.reset();
  // The copy has to exist before the write is cleared, since by then the local outcome handle is
  // gone and the copy is the last owner.
  graph::ChannelWrite copy = write;
  write = {};
  EXPECT_FALSE(watch.expired());  // the copy alone keeps the outcome
  copy = {};
  EXPECT_TRUE(watch.expired());
}

TEST(ProviderMessagesWrite, NoOutcomeAndUnknownRoleThrow) {
  EXPECT_THROW(graph::provider_messages_write(tarvello::ProviderOutcome{}), std::invalid_argument);
  // The cast gives a role the write can't turn into its JSON form, so it throws invalid_argument
  // instead of storing a message without a valid role.
  std::vector<ovra::Message> bad{text_message(static_cast<ovra::Role>(9), "x")};
  EXPECT_THROW(graph::provider_messages_write(std::move(bad)), std::invalid_argument);
}

TEST(GraphState, CapturedMessagesFollowTheirValue) {
  graph::GraphState state;
  graph::ChannelWrite write = graph::provider_messages_write({text_message(ovra::Role::User, "hi", "m1")});
  // The JSON value and the typed list must come from the same write, because the state keeps the
  // list as a description of that value.
  state.set("messages", write.value, write.typed_messages);
  ASSERT_TRUE(state.captured_provider_messages());
  EXPECT_EQ(state.get_provider_messages().at(0).id, "m1");

  graph::GraphState copy = state;  // a checkpointed copy shares the immutable list
  EXPECT_EQ(copy.captured_provider_messages()->at(0).id, "m1");

  // A plain write replaces the value the capture described: the portable form answers.
  state.set("messages", json::parse(R"([{"role":"assistant","content":"yo"}])"));
  EXPECT_FALSE(state.captured_provider_messages());
  auto typed = state.get_provider_messages();
  ASSERT_EQ(typed.size(), 1u);
  // Rebuilt from the JSON just set: the role comes from "assistant", and the id is empty because
  // the JSON has none.
  EXPECT_EQ(typed[0].role, ovra::Role::Assistant);
  EXPECT_TRUE(typed[0].id.empty());
  EXPECT_EQ(copy.captured_provider_messages()->at(0).id, "m1");
}

TEST(GraphState, KeepsOutcomesInOrderAndSkipsEmptyHandles) {
  graph::GraphState state;
  auto a = tarvello::make_provider_outcome(ovra::Completion{});
  auto b = tarvello::make_provider_outcome(ovra::Completion{});
  state.add_provider_outcome(a);
  // An empty handle takes no slot, so three adds leave two entries, with b at index 1.
  state.add_provider_outcome(nullptr);
  state.add_provider_outcome(b);
  ASSERT_EQ(state.provider_outcomes().size(), 2u);
  EXPECT_EQ(state.provider_outcomes()[0], a);
  EXPECT_EQ(state.provider_outcomes()[1], b);
}

}  // namespace

}  // namespace typed_messages_test
