/*
 * Ties two kinds of receipt, one for assembling a context and one for transforming artifacts, to
 * the actual epoch and artifacts they name. Each receipt is sealed from its data, then checked
 * against the objects the caller passes in, and parsing goes through the same create step. The
 * checks turn id lists into sets and the given artifacts into a map by id, then compare the two.
 * The transform check hands its sets back so that the separate validation can add a stricter rule.
 */
#include "engine/core/context/context_receipts.h"

#include <map>
#include <utility>

#include "engine/core/canonical/canonical_json.h"
#include "engine/core/canonical/record_table.h"
#include "engine/core/canonical/record_checks.h"

namespace tarvello {
namespace {

constexpr std::string_view kAssembly = canonical::RecordTable<ContextAssemblyReceiptData>::what;
constexpr std::string_view kTransform = canonical::RecordTable<ContextTransformReceiptData>::what;
constexpr std::uint64_t kReceiptVersion = 1;

using canonical::refuse;
using IdSet = std::set<std::string, std::less<>>;

constexpr const auto& kAssemblyFields = canonical::RecordTable<ContextAssemblyReceiptData>::fields;

constexpr const auto& kTransformFields = canonical::RecordTable<ContextTransformReceiptData>::fields;

// The given artifacts by id; an artifact given twice is refused.
std::map<std::string, const ContextArtifact*, std::less<>> by_id(std::string_view record, const char* what,
                                                                 const std::vector<ContextArtifact>& artifacts) {
  // The map points into the caller's vector, so it must not outlive that vector or be used after
  // it is resized.
  std::map<std::string, const ContextArtifact*, std::less<>> map;
  for (const auto& artifact : artifacts)
    if (!map.emplace(artifact.id(), &artifact).second)
      refuse(record, std::string("the ") + what + " artifacts hold " + artifact.id() + " twice");
  return map;
}

template <class Map>
void require_same_ids(std::string_view record, const char* member, const IdSet& ids, const Map& given) {
  // Neither side can hold an id twice, so equal sizes plus each id being found means equal sets.
  // Ids {a, b} against artifacts {a, c} have equal sizes but fail on b; two empty sides match.
  bool same = ids.size() == given.size();
  for (const auto& id : ids) same = same && given.count(id);
  if (!same) refuse(record, std::string(member) + " does not name exactly the given artifacts");
}

// The given epoch is the reference: the receipt has to carry that epoch's own sealed id.
void require_epoch(std::string_view record, const char* member, const std::string& epoch_id,
                   const ContextEpoch& epoch) {
  canonical::require_text(record, member, epoch_id);
  if (epoch_id != epoch.id()) refuse(record, std::string(member) + " does not match the given epoch");
}

void check_assembly(const ContextAssemblyReceiptData& data, const ContextEpoch& epoch,
                    const std::vector<ContextArtifact>& artifacts) {
  require_epoch(kAssembly, "context_epoch_id", data.context_epoch_id, epoch);
  canonical::require_text(kAssembly, "normalized_request_digest", data.normalized_request_digest);
  canonical::require_window(kAssembly, "raw_from_sequence", data.raw_from_sequence, "raw_through_sequence",
                            data.raw_through_sequence);
  // The window was just checked to be in order, so one comparison at each end is enough. For an
  // epoch covering 10 to 20, a receipt for 12 to 20 passes and one for 9 to 15 is refused.
  if (data.raw_from_sequence < epoch.raw_from_sequence() || data.raw_through_sequence > epoch.raw_through_sequence())
    refuse(kAssembly, "the raw window lies outside the epoch's raw window");

  IdSet ids = canonical::id_set(kAssembly, "artifact_ids", data.artifact_ids);
  auto given = by_id(kAssembly, "given", artifacts);
  require_same_ids(kAssembly, "artifact_ids", ids, given);
  // The ids equal the given artifacts by now, so this covers the artifacts themselves as well.
  for (const auto& id : ids)
    if (!epoch.admits(id)) refuse(kAssembly, "artifact " + id + " is not admitted by the epoch");

  for (const auto& id : canonical::id_set(kAssembly, "required_skill_artifact_ids", data.required_skill_artifact_ids)) {
    auto it = given.find(id);
    // Being listed is not enough: the artifact must be among those given and have the
    // RequiredSkill kind. The lookup miss is tested first because the iterator may not be
    // dereferenced at end.
    if (it == given.end() || it->second->kind() != ContextArtifactKind::RequiredSkill)
      refuse(kAssembly, "required skill " + id + " is not a required-skill artifact of the receipt");
  }
  // Equal counts pass, as when the whole estimate is mandatory.
  if (data.mandatory_input_tokens > data.estimated_input_tokens)
    refuse(kAssembly, "mandatory_input_tokens exceeds estimated_input_tokens");
}

// What check_transform worked out, returned so that validate_context_transform_receipt need not
// build it again. The inputs point into the caller's vector, which has to live as long as this is
// used.
struct TransformSides {
  std::map<std::string, const ContextArtifact*, std::less<>> inputs;
  IdSet outputs;
  IdSet preserved;
};

TransformSides check_transform(const ContextTransformReceiptData& data, const ContextEpoch& epoch,
                               const std::vector<ContextArtifact>& inputs,
                               const std::vector<ContextArtifact>& outputs) {
  require_epoch(kTransform, "source_context_epoch_id", data.source_context_epoch_id, epoch);
  canonical::require_text(kTransform, "transformer_identity", data.transformer_identity);

  TransformSides sides;
  sides.inputs = by_id(kTransform, "input", inputs);
  require_same_ids(kTransform, "input_artifact_ids",
                   canonical::id_set(kTransform, "input_artifact_ids", data.input_artifact_ids), sides.inputs);
  auto given_outputs = by_id(kTransform, "output", outputs);
  sides.outputs = canonical::id_set(kTransform, "output_artifact_ids", data.output_artifact_ids);
  require_same_ids(kTransform, "output_artifact_ids", sides.outputs, given_outputs);
  // Only inputs must be admitted by the source epoch; outputs may be new artifacts it has never
  // listed.
  for (const auto& [id, artifact] : sides.inputs)
    if (!epoch.admits(id)) refuse(kTransform, "input artifact " + id + " is not admitted by the epoch");

  sides.preserved =
      canonical::id_set(kTransform, "preserved_required_artifact_ids", data.preserved_required_artifact_ids);
  // A preserved artifact has to be a required input and appear among the outputs under the same
  // id. This tests the ids that are listed; a required input left off the list is not refused
  // here.
  for (const auto& id : sides.preserved) {
    auto it = sides.inputs.find(id);
    if (it == sides.inputs.end() || !it->second->required())
      refuse(kTransform, "preserved artifact " + id + " is not a required input");
    if (!sides.outputs.count(id)) refuse(kTransform, "preserved artifact " + id + " is not among the outputs");
  }
  return sides;
}

}  // namespace

ContextAssemblyReceipt::ContextAssemblyReceipt(ContextAssemblyReceiptData data) : data_(std::move(data)) {
  sealed_ = canonical::seal(kAssembly, kReceiptVersion, data_, kAssemblyFields);
}

ContextAssemblyReceipt ContextAssemblyReceipt::create(ContextAssemblyReceiptData data, const ContextEpoch& epoch,
                                                      const std::vector<ContextArtifact>& artifacts) {
  // Sealed first: the checks quote ids in their messages, which must be text.
  ContextAssemblyReceipt receipt(std::move(data));
  // A failed check leaves create before the receipt is returned, so the caller gets no receipt
  // that disagrees with the epoch or artifacts.
  check_assembly(receipt.data_, epoch, artifacts);
  return receipt;
}

ContextAssemblyReceipt ContextAssemblyReceipt::parse(std::string_view text, const ContextEpoch& epoch,
                                                     const std::vector<ContextArtifact>& artifacts) {
  // Stored text gets no shortcut: the parsed data is sealed anew and checked against the epoch and
  // artifacts given now.
  return create(canonical::parse<ContextAssemblyReceiptData>(text, kAssembly, kReceiptVersion, kAssemblyFields), epoch,
                artifacts);
}

ContextTransformReceipt::ContextTransformReceipt(ContextTransformReceiptData data) : data_(std::move(data)) {
  sealed_ = canonical::seal(kTransform, kReceiptVersion, data_, kTransformFields);
}

ContextTransformReceipt ContextTransformReceipt::create(ContextTransformReceiptData data, const ContextEpoch& epoch,
                                                        const std::vector<ContextArtifact>& inputs,
                                                        const std::vector<ContextArtifact>& outputs) {
  ContextTransformReceipt receipt(std::move(data));
  // The returned sides are not needed here. A receipt that leaves out a required input can
  // therefore be created, and is refused by validate_context_transform_receipt.
  check_transform(receipt.data_, epoch, inputs, outputs);
  return receipt;
}

ContextTransformReceipt ContextTransformReceipt::parse(std::string_view text, const ContextEpoch& epoch,
                                                       const std::vector<ContextArtifact>& inputs,
                                                       const std::vector<ContextArtifact>& outputs) {
  return create(canonical::parse<ContextTransformReceiptData>(text, kTransform, kReceiptVersion, kTransformFields),
                epoch, inputs, outputs);
}

void validate_context_transform_receipt(const ContextTransformReceipt& receipt, const ContextEpoch& epoch,
                                        const std::vector<ContextArtifact>& inputs,
                                        const std::vector<ContextArtifact>& outputs) {
  // Repeats the creation checks, since the epoch and artifacts passed here may differ from those
  // the receipt was created with.
  TransformSides sides = check_transform(receipt.data_, epoch, inputs, outputs);
  // With required inputs a and b and optional input c, a receipt preserving just a is refused over
  // b, while c may be dropped freely.
  for (const auto& [id, artifact] : sides.inputs)
    if (artifact->required() && !sides.preserved.count(id))
      refuse(kTransform, "the transformation drops the required input artifact " + id);
}

}  // namespace tarvello
