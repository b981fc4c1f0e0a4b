// Every context record reads back from its canonical text as the same record:
// the same members, the same text and the same id. A text that differs from
// the canonical one (another member order, a stray member) is refused, so two
// texts of one record can never carry two ids.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/canonical/canonical_json.h"
#include "engine/core/context/context_artifact.h"
#include "engine/core/context/context_epoch.h"
#include "engine/core/context/context_receipts.h"
#include "engine/core/context/dispatch_receipts.h"
#include "engine/core/context/runtime_history_record.h"

namespace records_test {

namespace {

using namespace tarvello;

// parse(record's text) gives the record back; the text with a stray member
// is refused.
template <class Record, class Parse>
Record expect_round_trip(const Record& record, Parse&& parse) {
  // The reference text is taken once, and everything below is measured against it. The record's
  // own members are not visible to this template, so each caller checks them on the returned copy.
  const std::string text = record.serialize_canonical();
  Record back = parse(text);
  // Writing the copy out again shows that parse kept every member that reaches the text: one that
  // it dropped or altered would give a different text here.
  EXPECT_EQ(back.serialize_canonical(), text);
  EXPECT_EQ(back.id(), record.id());
  // Two empty ids would pass the comparison above, so the id also has to be there.
  EXPECT_FALSE(record.id().empty());

  // The stray member goes into a parsed copy that is written canonically again. The form of the
  // text is therefore still right, and the extra member is the one reason left to refuse it.
  json stray = canonical::read(text);
  stray["stray"] = 1;
  EXPECT_THROW(parse(canonical::write(stray)), std::invalid_argument);
  // The same members, spaced out: not the canonical text.
  EXPECT_THROW(parse(json::parse(text).dump(1)), std::invalid_argument);
  // The copy goes back to the test because equal texts say nothing about the accessors: one that
  // returned the wrong member would still pass everything above.
  return back;
}

// Builds an artifact from fixed values except for kind, required flag and producer. Two artifacts
// made with the same three arguments have equal data, so a test that needs distinct ones must vary
// at least one of them, as the transform test does with "old" and "new".
ContextArtifact artifact(ContextArtifactKind kind, bool required, std::string producer) {
  ContextArtifactData d;
  d.kind = kind;
  d.producer_id = std::move(producer);
  d.source_digest = "sha256:source";
  d.source_feed_id = "feed";
  d.covers_from_sequence = 2;
  d.covers_through_sequence = 5;
  d.media_type = "application/json";
  d.placement = ContextPlacement::AfterLatestUser;
  // A negative number, so that a priority read back as unsigned or without its sign would show.
  d.priority = -3;
  d.required = required;
  // The content mixes a two-byte UTF-8 character, an integer, a fraction, a null and a boolean, so
  // that text escaping and each of these value forms go through the round trip.
  d.content = json{{"summary", "caf\xc3\xa9"}, {"items", {1, 2.5, nullptr, true}}};
  return ContextArtifact::create(std::move(d));
}

// Builds an epoch that differs between tests only in the artifact ids it lists. Its raw window, 1
// to 9, encloses the range 2 to 8 that the assembly receipt below claims.
ContextEpoch epoch(std::vector<std::string> artifact_ids) {
  ContextEpochData d;
  d.run_id = "run-1";
  d.sequence = 4;
  d.predecessor_id = "sha256:previous";
  d.feed_id = "feed";
  d.raw_from_sequence = 1;
  d.raw_through_sequence = 9;
  d.raw_window_digest = "sha256:window";
  d.artifact_ids = std::move(artifact_ids);
  d.guarantee_profile = RuntimeGuaranteeProfile::Strict;
  return ContextEpoch::create(std::move(d));
}

TEST(ContextRecords, ArtifactRoundTrip) {
  auto a = artifact(ContextArtifactKind::HardConstraint, true, "producer");
  auto back = expect_round_trip(a, [](const std::string& text) { return ContextArtifact::parse(text); });
  EXPECT_EQ(back.kind(), ContextArtifactKind::HardConstraint);
  EXPECT_EQ(back.producer_id(), "producer");
  EXPECT_EQ(back.source_digest(), "sha256:source");
  EXPECT_EQ(back.source_feed_id(), "feed");
  EXPECT_EQ(back.covers_from_sequence(), 2u);
  EXPECT_EQ(back.covers_through_sequence(), 5u);
  EXPECT_EQ(back.media_type(), "application/json");
  EXPECT_EQ(back.placement(), ContextPlacement::AfterLatestUser);
  EXPECT_EQ(back.priority(), -3);
  EXPECT_TRUE(back.required());
  // Content is compared in its written form, the same form that the record's text is made of.
  EXPECT_EQ(canonical::write(back.content()), canonical::write(a.content()));
  EXPECT_EQ(back.content_digest(), a.content_digest());
}

TEST(ContextRecords, ArtifactWithAnotherContentDigestIsRefused) {
  json object = canonical::read(artifact(ContextArtifactKind::DerivedContext, false, "p").serialize_canonical());
  // Only the content changes; the other members keep the values written for the old content. The
  // text is still canonical and has the right members, so the refusal must come from the content
  // no longer agreeing with the rest.
  object["content"] = "changed";
  EXPECT_THROW(ContextArtifact::parse(canonical::write(object)), std::invalid_argument);
}

TEST(ContextRecords, EpochRoundTrip) {
  auto e = epoch({"a-1", "a-2"});
  auto back = expect_round_trip(e, [](const std::string& text) { return ContextEpoch::parse(text); });
  EXPECT_EQ(back.run_id(), "run-1");
  EXPECT_EQ(back.sequence(), 4u);
  // The expected value is wrapped in an optional, so a predecessor lost in parsing compares
  // unequal instead of being read while empty.
  EXPECT_EQ(back.predecessor_id(), std::optional<std::string>("sha256:previous"));
  EXPECT_EQ(back.feed_id(), "feed");
  EXPECT_EQ(back.raw_from_sequence(), 1u);
  EXPECT_EQ(back.raw_through_sequence(), 9u);
  EXPECT_EQ(back.raw_window_digest(), "sha256:window");
  EXPECT_EQ(back.artifact_ids(), (std::vector<std::string>{"a-1", "a-2"}));
  EXPECT_EQ(back.guarantee_profile(), RuntimeGuaranteeProfile::Strict);
  // Membership is asked of the parsed copy: "a-2" is in its list and "a-3" is not, so an epoch
  // that admitted everything would fail.
  EXPECT_TRUE(back.admits("a-2"));
  EXPECT_FALSE(back.admits("a-3"));
}

TEST(ContextRecords, HistoryRecordRoundTrip) {
  RuntimeHistoryRecordData d;
  d.feed_id = "feed";
  d.sequence = 3;
  d.message_id = "m-3";
  // Trust class and message role are separate members. Here a user-role message is marked as tool
  // output, and both must come back as given, neither derived from the other.
  d.trust = RuntimeTrustClass::ToolOutput;
  d.message.role = ovra::Role::User;
  d.message.parts.push_back(ovra::Text{"hello"});
  d.source_payload = json{{"raw", {1, 2}}};
  d.source_media_type = "application/json";
  d.predecessor_id = "sha256:two";
  auto record = RuntimeHistoryRecord::create(std::move(d));
  auto back = expect_round_trip(record, [](const std::string& text) { return RuntimeHistoryRecord::parse(text); });
  EXPECT_EQ(back.feed_id(), "feed");
  EXPECT_EQ(back.sequence(), 3u);
  EXPECT_EQ(back.message_id(), "m-3");
  EXPECT_EQ(back.trust(), RuntimeTrustClass::ToolOutput);
  EXPECT_EQ(back.message().role, ovra::Role::User);
  // An assertion rather than an expectation: with no parts, the next line would read past the end
  // of the vector.
  ASSERT_EQ(back.message().parts.size(), 1u);
  EXPECT_EQ(std::get<ovra::Text>(back.message().parts[0]).value, "hello");
  EXPECT_EQ(back.source_payload(), record.source_payload());
  EXPECT_EQ(back.source_media_type(), std::optional<std::string>("application/json"));
  EXPECT_EQ(back.predecessor_id(), std::optional<std::string>("sha256:two"));
}

TEST(ContextRecords, AssemblyReceiptRoundTripNeedsItsEpochAndArtifacts) {
  auto skill = artifact(ContextArtifactKind::RequiredSkill, true, "skills");
  auto derived = artifact(ContextArtifactKind::DerivedContext, false, "summary");
  // The epoch must be created after the artifacts, since it lists their ids, and before the
  // receipt, which names the epoch's id.
  auto e = epoch({skill.id(), derived.id()});
  const std::vector<ContextArtifact> artifacts{skill, derived};
  ContextAssemblyReceiptData d;
  d.context_epoch_id = e.id();
  d.normalized_request_digest = "sha256:request";
  d.message_window_digest = "sha256:messages";
  d.artifact_ids = {skill.id(), derived.id()};
  // Only the skill artifact is listed here; the derived one was created with required set to false
  // and another kind.
  d.required_skill_artifact_ids = {skill.id()};
  d.raw_from_sequence = 2;
  d.raw_through_sequence = 8;
  d.estimated_input_tokens = 120;
  d.mandatory_input_tokens = 40;
  // The data is passed without a move because the expectations below still compare against its id
  // lists.
  auto receipt = ContextAssemblyReceipt::create(d, e, artifacts);
  auto back = expect_round_trip(
      receipt, [&](const std::string& text) { return ContextAssemblyReceipt::parse(text, e, artifacts); });
  EXPECT_EQ(back.context_epoch_id(), e.id());
  EXPECT_EQ(back.normalized_request_digest(), "sha256:request");
  EXPECT_EQ(back.message_window_digest(), "sha256:messages");
  EXPECT_EQ(back.artifact_ids(), d.artifact_ids);
  EXPECT_EQ(back.required_skill_artifact_ids(), d.required_skill_artifact_ids);
  EXPECT_EQ(back.raw_from_sequence(), 2u);
  EXPECT_EQ(back.raw_through_sequence(), 8u);
  EXPECT_EQ(back.estimated_input_tokens(), 120u);
  EXPECT_EQ(back.mandatory_input_tokens(), 40u);

  // Read against another epoch, the same text is refused.
  auto other = epoch({skill.id()});
  // The text is the unchanged canonical one and the artifacts are the same, so the epoch alone
  // causes the refusal. This one lists only the skill, while the receipt also names the derived
  // artifact.
  EXPECT_THROW(ContextAssemblyReceipt::parse(receipt.serialize_canonical(), other, artifacts), std::invalid_argument);
}

TEST(ContextRecords, TransformReceiptRoundTripNeedsItsEpochAndArtifacts) {
  // The transform replaces one artifact and keeps another: "kept" stands on both sides, "folded"
  // only among the inputs and "summary" only among the outputs.
  auto kept = artifact(ContextArtifactKind::HardConstraint, true, "rules");
  auto folded = artifact(ContextArtifactKind::DerivedContext, false, "old");
  auto summary = artifact(ContextArtifactKind::DerivedContext, false, "new");
  // The epoch lists the two inputs only. The summary is a product of the transform, and the
  // receipt is still accepted with an output that the epoch does not list.
  auto e = epoch({kept.id(), folded.id()});
  const std::vector<ContextArtifact> inputs{kept, folded};
  const std::vector<ContextArtifact> outputs{kept, summary};
  ContextTransformReceiptData d;
  d.source_context_epoch_id = e.id();
  d.transformer_identity = "summarizer@1";
  d.input_artifact_ids = {kept.id(), folded.id()};
  d.output_artifact_ids = {kept.id(), summary.id()};
  // Of the two inputs only "kept" is required, so it is the one recorded as preserved, and it is
  // indeed among the outputs.
  d.preserved_required_artifact_ids = {kept.id()};
  auto receipt = ContextTransformReceipt::create(d, e, inputs, outputs);
  auto back = expect_round_trip(
      receipt, [&](const std::string& text) { return ContextTransformReceipt::parse(text, e, inputs, outputs); });
  EXPECT_EQ(back.source_context_epoch_id(), e.id());
  EXPECT_EQ(back.transformer_identity(), "summarizer@1");
  EXPECT_EQ(back.input_artifact_ids(), d.input_artifact_ids);
  EXPECT_EQ(back.output_artifact_ids(), d.output_artifact_ids);
  EXPECT_EQ(back.preserved_required_artifact_ids(), d.preserved_required_artifact_ids);
  // The stand-alone validator must agree with parse when given the same epoch, inputs and outputs.
  EXPECT_NO_THROW(validate_context_transform_receipt(back, e, inputs, outputs));
}

TEST(ContextRecords, DispatchReceiptsRoundTrip) {
  ProviderDispatchReceiptData d;
  d.dispatch_id = "d-1";
  d.provider_binding_identity = "binding";
  d.assembly_receipt_id = "sha256:assembly";
  d.normalized_request_digest = "sha256:request";
  d.model = "model-a";
  // The value is larger than 32 bits can hold (4294967295), so a time narrowed anywhere on the way
  // through the text would come back different.
  d.admitted_at_unix_ms = 1700000000123;
  auto receipt = ProviderDispatchReceipt::create(d);
  auto back = expect_round_trip(receipt, [](const std::string& text) { return ProviderDispatchReceipt::parse(text); });
  EXPECT_EQ(back.dispatch_id(), "d-1");
  EXPECT_EQ(back.provider_binding_identity(), "binding");
  EXPECT_EQ(back.assembly_receipt_id(), "sha256:assembly");
  EXPECT_EQ(back.normalized_request_digest(), "sha256:request");
  EXPECT_EQ(back.model(), "model-a");
  EXPECT_EQ(back.admitted_at_unix_ms(), 1700000000123u);

  ProviderDispatchOutcomeReceiptData o;
  o.dispatch_id = "d-1";
  // The outcome points at its dispatch twice, by the dispatch id and by the id of the receipt, so
  // the receipt has to be created first.
  o.dispatch_receipt_id = receipt.id();
  o.state = ProviderDispatchState::Failed;
  o.response_digest = "sha256:response";
  o.error = "rate limited";
  auto outcome = ProviderDispatchOutcomeReceipt::create(o);
  auto settled =
      expect_round_trip(outcome, [](const std::string& text) { return ProviderDispatchOutcomeReceipt::parse(text); });
  EXPECT_EQ(settled.dispatch_id(), "d-1");
  EXPECT_EQ(settled.dispatch_receipt_id(), receipt.id());
  EXPECT_EQ(settled.state(), ProviderDispatchState::Failed);
  EXPECT_EQ(settled.response_digest(), "sha256:response");
  EXPECT_EQ(settled.error(), "rate limited");
}

}  // namespace

}  // namespace records_test
