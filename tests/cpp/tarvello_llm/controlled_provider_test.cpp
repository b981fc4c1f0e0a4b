// Controlled dispatch without any GIL to order the callers: threads racing
// with one dispatch id send it once, and a journaled id is never sent again.
#include "engine/llm/controlled_provider.h"

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/context/context_store.h"
#include "engine/llm/turn_assembler.h"

namespace controlled_provider_test {

using namespace tarvello;
using namespace tarvello::llm;

namespace {

// Counts the sends that really happen, which separates a dispatch that reached the provider from
// one refused before it.
class CountingSender : public PreparedSender {
 public:
  // Mutable because send is const, atomic because racing dispatches could enter it from several
  // threads.
  mutable std::atomic<int> sent{0};
  ProviderOutcome send(PreparedProviderRequest) const override {
    ++sent;
    // Holds the first send in flight for 5 ms, so other threads are likely to arrive while the id
    // is taken but not yet settled, and not just after it succeeded.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ovra::Completion c;
    ovra::Message m;
    m.parts.push_back(ovra::Text{"ok"});
    c.messages.push_back(std::move(m));
    return make_provider_outcome(std::move(c));
  }
};

// Prepares a body that lists the request's texts; sends through the counter.
class FakeProvider : public Provider {
 public:
  std::shared_ptr<CountingSender> sender = std::make_shared<CountingSender>();
  std::string get_name() const override { return "fake"; }
  std::string_view family() const override { return "fake.family"; }
  PreparedProviderRequest prepare(ProviderRequest request) const override {
    // Requests from ask differ in their text alone, so the encoded body is where "hello" and
    // "goodbye" part once prepared.
    PreparedProviderRequest::Parts p;
    p.family = "fake.family";
    p.model = request.model;
    for (const auto& m : request.messages)
      for (const auto& part : m.parts)
        if (const auto* t = std::get_if<ovra::Text>(&part)) p.encoded_body += t->value + "\n";
    p.sender = sender;
    return PreparedProviderRequest(std::move(p));
  }
};

ProviderRequest ask(const std::string& text) {
  ProviderRequest r;
  r.family = "fake.family";
  r.model = "m";
  ovra::Message m;
  m.role = ovra::Role::User;
  m.parts.push_back(ovra::Text{text});
  r.messages.push_back(std::move(m));
  return r;
}

// Members are initialized in declaration order and controlled is built from provider and journal,
// so both must stay above it. The tests keep access to them to read the send count and the
// recorded state.
struct Scene {
  std::shared_ptr<FakeProvider> provider = std::make_shared<FakeProvider>();
  std::shared_ptr<InMemoryProviderDispatchReceiptStore> journal =
      std::make_shared<InMemoryProviderDispatchReceiptStore>();
  InMemoryContextStore context;
  ContextEpoch epoch = ContextEpoch::create(
      ContextEpochData{"run", 1, std::nullopt, "feed", 0, 0, "", {}, RuntimeGuaranteeProfile::Recorded});
  ControlledProvider controlled{provider, journal, "fake@1"};

  // Yields a prepared request together with the receipt that a dispatch must present with it. The
  // assembler is new for each call, but the context and epoch are shared by the racing threads.
  std::pair<PreparedProviderRequest, ContextAssemblyReceipt> assembled(const std::string& text) {
    return RuntimeTurnAssembler(context).assemble(*provider, "owner", epoch, ask(text));
  }
};

TEST(ControlledProvider, ThreadsRacingForOneIdSendItOnce) {
  Scene s;
  std::atomic<int> refused{0}, sent{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      // Each thread assembles a request of its own because dispatching consumes it; the id is what
      // they compete for. One of the 8 wins and the other 7 are refused.
      auto [prepared, receipt] = s.assembled("hello");
      try {
        s.controlled.dispatch_prepared("same", receipt, std::move(prepared));
        ++sent;
      } catch (const ProviderDispatchRefused&) {
        // Only the refusal is caught: another exception type would leave the thread function and
        // terminate the process.
        ++refused;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(sent.load(), 1);
  EXPECT_EQ(refused.load(), 7);
  EXPECT_EQ(s.provider->sender->sent.load(), 1);
  EXPECT_EQ(s.journal->state("same"), ProviderDispatchState::Succeeded);
}

TEST(ControlledProvider, RefusesARequestOtherThanTheAssembledOne) {
  Scene s;
  auto [prepared, receipt] = s.assembled("hello");
  EXPECT_THROW(s.controlled.dispatch("d", receipt, ask("goodbye")), std::invalid_argument);
  // The mismatch is found before anything is journaled, so the id stays free and the matching
  // request below can still use it.
  EXPECT_EQ(s.journal->state("d"), ProviderDispatchState::Missing);
  EXPECT_EQ(s.provider->sender->sent.load(), 0);
  s.controlled.dispatch_prepared("d", receipt, std::move(prepared));
  EXPECT_EQ(s.provider->sender->sent.load(), 1);
}

}  // namespace

}  // namespace controlled_provider_test
