/*
 * Turns a context epoch plus a caller's request into one prepared provider request and a receipt
 * of what it carries. Assembly reads history and artifacts from the store once, sorts the
 * artifacts, then prepares and measures the request repeatedly, dropping one item per round until
 * the estimate fits the ceiling. The drop state is a flag per artifact and an index into history,
 * and both the message builder and the receipt read from it, so the two describe the same turn.
 * The size is measured on the provider's encoded body, which is why every drop needs a fresh
 * prepare.
 */
#include "engine/llm/turn_assembler.h"

#include <algorithm>
#include <optional>
#include <set>
#include <stdexcept>

#include "engine/core/canonical/canonical_json.h"
#include "engine/core/context/context_errors.h"

namespace tarvello::llm {
namespace {

// An artifact with its trimming rule: a mandatory one stays in the turn even when that means the
// assembly fails.
struct Piece {
  ContextArtifact artifact;
  bool mandatory = false;
};

// Higher priority first, then by id: the order artifacts take in a turn.
bool placed_before(const Piece& a, const Piece& b) {
  if (a.artifact.priority() != b.artifact.priority()) return a.artifact.priority() > b.artifact.priority();
  return a.artifact.id() < b.artifact.id();
}

// Text content goes in as it is, while any other JSON value is written out by the canonical
// writer. The artifact's id is carried into the message id.
ovra::Message render(const ContextArtifact& artifact) {
  ovra::Message m;
  m.id = "context-artifact:" + artifact.id();
  m.role = ovra::Role::Developer;
  json content = artifact.content();
  m.parts.push_back(ovra::Text{content.is_string() ? content.get<std::string>() : canonical::write(content)});
  return m;
}

// History first, then the request's own messages; the artifacts around the
// latest user message (after everything when there is none).
std::vector<ovra::Message> turn_messages(const std::vector<RuntimeHistoryRecord>& history, std::size_t first_history,
                                         const std::vector<ovra::Message>& own, const std::vector<Piece>& pieces,
                                         const std::vector<bool>& kept) {
  // first_history may equal history.size(), which leaves the history out altogether; the
  // mandatory-only measurement relies on that. kept runs parallel to pieces, index by index.
  std::vector<ovra::Message> base;
  for (std::size_t i = first_history; i < history.size(); ++i) base.push_back(history[i].message());
  base.insert(base.end(), own.begin(), own.end());
  std::vector<ovra::Message> before, after;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (!kept[i]) continue;
    (pieces[i].artifact.placement() == ContextPlacement::BeforeLatestUser ? before : after)
        .push_back(render(pieces[i].artifact));
  }
  // The search runs over history and own messages together, so the latest user message may come
  // from history when the request brings none. Testing i-- > 0 lets the unsigned index reach 0
  // without wrapping and skips an empty list.
  std::optional<std::size_t> latest_user;
  for (std::size_t i = base.size(); i-- > 0;)
    if (base[i].role == ovra::Role::User) {
      latest_user = i;
      break;
    }
  std::vector<ovra::Message> out;
  out.reserve(base.size() + before.size() + after.size());
  if (!latest_user) {
    out = std::move(base);
    out.insert(out.end(), before.begin(), before.end());
    out.insert(out.end(), after.begin(), after.end());
    return out;
  }
  // For a base of user, assistant, user, tool, latest_user is 2: the result is user, assistant,
  // the before-artifacts, the second user message, the after-artifacts, tool.
  out.insert(out.end(), base.begin(), base.begin() + static_cast<std::ptrdiff_t>(*latest_user));
  out.insert(out.end(), before.begin(), before.end());
  out.push_back(base[*latest_user]);
  out.insert(out.end(), after.begin(), after.end());
  out.insert(out.end(), base.begin() + static_cast<std::ptrdiff_t>(*latest_user) + 1, base.end());
  return out;
}

// Works on a copy because assembly builds several candidates from the same request, each starting
// from its original messages.
ProviderRequest with_messages(const ProviderRequest& request, std::vector<ovra::Message> messages) {
  ProviderRequest copy = request;
  copy.messages = std::move(messages);
  return copy;
}

// The epoch's history window, as it stands in the store now.
std::vector<RuntimeHistoryRecord> epoch_history(ContextStore& store, const ContextStoreFeed& feed,
                                                const ContextEpoch& epoch) {
  // A through-sequence of 0 means the epoch has no history window, so the store is not asked. A
  // from-sequence of 0 with a non-zero end is read as 1.
  if (epoch.raw_through_sequence() == 0) return {};
  const std::uint64_t from = epoch.raw_from_sequence() == 0 ? 1 : epoch.raw_from_sequence();
  ContextHistoryRange range = store.snapshot_history(feed, from, epoch.raw_through_sequence());
  // The digest is compared before the records are loaded, so a changed window stops the turn
  // early. Epochs with the Legacy profile skip this comparison.
  if (epoch.guarantee_profile() != RuntimeGuaranteeProfile::Legacy && range.digest != epoch.raw_window_digest())
    throw std::runtime_error("context window " + range.artifact_uri + " no longer matches epoch " + epoch.id() +
                             ": its digest changed since the epoch was made");
  return store.hydrate_records(range);
}

// The epoch's artifacts, each marked with whether the turn must carry it.
std::vector<Piece> epoch_pieces(ContextStore& store, const RuntimeContextRequirements& requirements,
                                const std::string& owner_id, const ContextEpoch& epoch) {
  // Sets make an id that is listed twice count once. Admission of every required id is checked
  // before the first artifact is fetched.
  std::set<std::string> required(requirements.required_artifact_ids.begin(), requirements.required_artifact_ids.end());
  std::set<std::string> skills(requirements.required_skill_artifact_ids.begin(),
                               requirements.required_skill_artifact_ids.end());
  for (const auto& id : required)
    if (!epoch.admits(id))
      throw std::invalid_argument("required context artifact " + id + " is not admitted by epoch " + epoch.id());
  for (const auto& id : skills)
    if (!epoch.admits(id))
      throw std::invalid_argument("required skill " + id + " is not admitted by epoch " + epoch.id());
  std::vector<Piece> pieces;
  for (const auto& id : epoch.artifact_ids()) {
    std::optional<ContextArtifact> artifact = store.get_artifact(owner_id, id);
    if (!artifact)
      throw std::runtime_error("context artifact " + id + " of epoch " + epoch.id() + " is not in the store");
    if (skills.count(id) && artifact->kind() != ContextArtifactKind::RequiredSkill)
      throw std::invalid_argument("required skill " + id + " is not a required-skill artifact");
    // Any one of three sources is enough: the artifact's own flag, the required ids or the
    // required skills. It is worked out before the artifact is moved into the piece below.
    const bool mandatory = artifact->required() || required.count(id) || skills.count(id);
    pieces.push_back(Piece{std::move(*artifact), mandatory});
  }
  return pieces;
}

}  // namespace

RuntimeTurnAssembler::RuntimeTurnAssembler(ContextStore& store,
                                           std::vector<std::string> static_required_skill_artifact_ids,
                                           std::uint64_t max_input_tokens)
    : store_(store), max_input_tokens_(max_input_tokens) {
  requirements_.required_skill_artifact_ids = std::move(static_required_skill_artifact_ids);
}

RuntimeTurnAssembler::RuntimeTurnAssembler(ContextStore& store, std::uint64_t max_input_tokens,
                                           RuntimeContextRequirements requirements)
    : store_(store), max_input_tokens_(max_input_tokens), requirements_(std::move(requirements)) {}

// Measures the whole encoded body, not just the message text. 4000 bytes give 1000 and 4001 give
// 1001; adding the remainder separately avoids the overflow that adding 3 first could cause.
std::uint64_t RuntimeTurnAssembler::estimate_input_tokens(const PreparedProviderRequest& request) {
  const std::uint64_t bytes = request.encoded_body().size();
  return bytes / 4 + (bytes % 4 != 0 ? 1 : 0);
}

std::string RuntimeTurnAssembler::normalized_request_digest(const PreparedProviderRequest& request) {
  return "sha256:" + Provider::request_digest(request);
}

std::pair<PreparedProviderRequest, ContextAssemblyReceipt> RuntimeTurnAssembler::assemble(
    Provider& provider, std::string owner_id, const ContextEpoch& epoch, ProviderRequest request) const {
  const ContextStoreFeed feed{owner_id, epoch.feed_id()};

  std::vector<RuntimeHistoryRecord> history = epoch_history(store_, feed, epoch);
  std::vector<Piece> pieces = epoch_pieces(store_, requirements_, owner_id, epoch);
  // This one order serves placement, trimming and the receipt: since the lowest priority sits
  // last, scanning from the back finds the next artifact to drop. Among equal priorities the
  // greatest id goes first.
  std::stable_sort(pieces.begin(), pieces.end(), placed_before);

  // The lambda below captures both variables by reference, so each call builds the turn from their
  // current state.
  std::vector<bool> kept(pieces.size(), true);
  std::size_t first_history = 0;
  auto prepare = [&] {
    return provider.prepare(
        with_messages(request, turn_messages(history, first_history, request.messages, pieces, kept)));
  };
  PreparedProviderRequest prepared = prepare();
  // Over the ceiling: optional artifacts go first, lowest priority first,
  // then history, oldest first.
  while (max_input_tokens_ > 0 && estimate_input_tokens(prepared) > max_input_tokens_) {
    // Each round drops exactly one item and measures again, so the loop ends after at most one
    // round per optional artifact and history record, either fitting or throwing.
    bool dropped = false;
    for (std::size_t i = pieces.size(); i-- > 0;)
      if (kept[i] && !pieces[i].mandatory) {
        kept[i] = false;
        dropped = true;
        break;
      }
    // Reached only once no optional artifact is left. The request's own messages are not part of
    // history and so are not trimmed.
    if (!dropped && first_history < history.size()) {
      ++first_history;
      dropped = true;
    }
    if (!dropped)
      throw ContextBudgetBlocked("the mandatory context of the turn needs " +
                                 std::to_string(estimate_input_tokens(prepared)) + " input tokens, more than the " +
                                 std::to_string(max_input_tokens_) + " allowed");
    prepared = prepare();
  }

  // What the turn could not do without: its own messages and the mandatory
  // artifacts.
  std::vector<bool> mandatory_only(pieces.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) mandatory_only[i] = pieces[i].mandatory;
  // Prepared just to be measured; passing history.size() as the first index leaves out all
  // history.
  PreparedProviderRequest floor = provider.prepare(
      with_messages(request, turn_messages(history, history.size(), request.messages, pieces, mandatory_only)));

  ContextAssemblyReceiptData data;
  data.context_epoch_id = epoch.id();
  data.normalized_request_digest = normalized_request_digest(prepared);
  std::vector<ContextArtifact> included;
  for (std::size_t i = 0; i < pieces.size(); ++i)
    if (kept[i]) {
      // Ids and artifacts are collected in the same pass, so both lists hold the same entries in
      // the same order.
      data.artifact_ids.push_back(pieces[i].artifact.id());
      included.push_back(pieces[i].artifact);
    }
  for (const auto& id : requirements_.required_skill_artifact_ids)
    if (std::find(data.required_skill_artifact_ids.begin(), data.required_skill_artifact_ids.end(), id) ==
        data.required_skill_artifact_ids.end())
      data.required_skill_artifact_ids.push_back(id);
  // The receipt gives the window that was sent, not the epoch's. If the loaded records run from
  // sequence 5 to 9 and two were dropped, it says 7 through 9, with a digest over those three ids.
  if (first_history < history.size()) {
    std::vector<std::string> ids;
    for (std::size_t i = first_history; i < history.size(); ++i) ids.push_back(history[i].id());
    data.raw_from_sequence = history[first_history].sequence();
    data.raw_through_sequence = history.back().sequence();
    data.message_window_digest =
        context_store_rules::window_digest(feed, data.raw_from_sequence, data.raw_through_sequence, ids);
  } else {
    // No history went in: an empty window at the epoch's end, without digest.
    data.raw_from_sequence = data.raw_through_sequence = epoch.raw_through_sequence();
  }
  data.estimated_input_tokens = estimate_input_tokens(prepared);
  // The minimum keeps the mandatory share from exceeding the total, whatever size the provider's
  // encoding gives the smaller request.
  data.mandatory_input_tokens = std::min(estimate_input_tokens(floor), data.estimated_input_tokens);
  ContextAssemblyReceipt receipt = ContextAssemblyReceipt::create(std::move(data), epoch, included);
  // The digest and estimate were read from the prepared request above, before it is moved out
  // here.
  return {std::move(prepared), std::move(receipt)};
}

}  // namespace tarvello::llm
