#pragma once
// What was done with a context epoch. An assembly receipt records how the
// input of one provider turn was assembled under an epoch; a transform
// receipt records a transformation of context artifacts under an epoch. Both
// are created and parsed only together with their epoch and artifacts, and
// are refused when they do not agree with them.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/canonical/canonical_json.h"
#include "engine/core/canonical/record_table.h"
#include "engine/core/context/context_artifact.h"
#include "engine/core/context/context_epoch.h"

namespace tarvello {

struct ContextAssemblyReceiptData {
  std::string context_epoch_id;
  std::string normalized_request_digest;
  std::string message_window_digest;
  std::vector<std::string> artifact_ids;
  std::vector<std::string> required_skill_artifact_ids;
  std::uint64_t raw_from_sequence = 0;
  std::uint64_t raw_through_sequence = 0;
  std::uint64_t estimated_input_tokens = 0;
  std::uint64_t mandatory_input_tokens = 0;
};

class ContextAssemblyReceipt {
 public:
  // Refuses a receipt whose epoch id is not the epoch's, whose raw window is
  // out of order or outside the epoch's, whose artifact ids are not exactly
  // the given artifacts or are not admitted by the epoch, whose required
  // skills are not required-skill artifacts of the receipt, or whose
  // mandatory tokens exceed its estimate.
  static ContextAssemblyReceipt create(ContextAssemblyReceiptData data, const ContextEpoch& epoch,
                                       const std::vector<ContextArtifact>& artifacts);
  static ContextAssemblyReceipt parse(std::string_view text, const ContextEpoch& epoch,
                                      const std::vector<ContextArtifact>& artifacts);

  const std::string& context_epoch_id() const { return data_.context_epoch_id; }
  const std::string& normalized_request_digest() const { return data_.normalized_request_digest; }
  const std::string& message_window_digest() const { return data_.message_window_digest; }
  const std::vector<std::string>& artifact_ids() const { return data_.artifact_ids; }
  const std::vector<std::string>& required_skill_artifact_ids() const { return data_.required_skill_artifact_ids; }
  std::uint64_t raw_from_sequence() const { return data_.raw_from_sequence; }
  std::uint64_t raw_through_sequence() const { return data_.raw_through_sequence; }
  std::uint64_t estimated_input_tokens() const { return data_.estimated_input_tokens; }
  std::uint64_t mandatory_input_tokens() const { return data_.mandatory_input_tokens; }
  const ContextAssemblyReceiptData& data() const { return data_; }
  const std::string& id() const { return sealed_.id; }
  std::string serialize_canonical() const { return sealed_.canonical; }

 private:
  explicit ContextAssemblyReceipt(ContextAssemblyReceiptData data);

  ContextAssemblyReceiptData data_;
  canonical::Sealed sealed_;
};

// The artifacts a turn must carry.
struct RuntimeContextRequirements {
  std::vector<std::string> required_artifact_ids;
  std::vector<std::string> required_skill_artifact_ids;
};

struct ContextTransformReceiptData {
  std::string source_context_epoch_id;
  std::string transformer_identity;
  std::vector<std::string> input_artifact_ids;
  std::vector<std::string> output_artifact_ids;
  std::vector<std::string> preserved_required_artifact_ids;
};

class ContextTransformReceipt {
 public:
  // Refuses a receipt that does not agree with its epoch and artifacts: the
  // source epoch id is not the epoch's, the input or output ids are not
  // exactly the given artifacts, an input is not admitted by the epoch, or a
  // preserved id is not a required input that is also an output. A receipt
  // that drops a required input is a true record of what happened and is
  // created; validate_context_transform_receipt refuses it.
  static ContextTransformReceipt create(ContextTransformReceiptData data, const ContextEpoch& epoch,
                                        const std::vector<ContextArtifact>& inputs,
                                        const std::vector<ContextArtifact>& outputs);
  static ContextTransformReceipt parse(std::string_view text, const ContextEpoch& epoch,
                                       const std::vector<ContextArtifact>& inputs,
                                       const std::vector<ContextArtifact>& outputs);

  const std::string& source_context_epoch_id() const { return data_.source_context_epoch_id; }
  const std::string& transformer_identity() const { return data_.transformer_identity; }
  const std::vector<std::string>& input_artifact_ids() const { return data_.input_artifact_ids; }
  const std::vector<std::string>& output_artifact_ids() const { return data_.output_artifact_ids; }
  const std::vector<std::string>& preserved_required_artifact_ids() const {
    return data_.preserved_required_artifact_ids;
  }
  const ContextTransformReceiptData& data() const { return data_; }
  const std::string& id() const { return sealed_.id; }
  std::string serialize_canonical() const { return sealed_.canonical; }

 private:
  explicit ContextTransformReceipt(ContextTransformReceiptData data);
  friend void validate_context_transform_receipt(const ContextTransformReceipt&, const ContextEpoch&,
                                                 const std::vector<ContextArtifact>&,
                                                 const std::vector<ContextArtifact>&);

  ContextTransformReceiptData data_;
  canonical::Sealed sealed_;
};

// Returns when the receipt agrees with the epoch and artifacts (as create
// checks) and the transformation kept every required input: each input
// artifact marked required is listed as preserved and is among the outputs.
// Throws std::invalid_argument otherwise.
void validate_context_transform_receipt(const ContextTransformReceipt& receipt, const ContextEpoch& epoch,
                                        const std::vector<ContextArtifact>& inputs,
                                        const std::vector<ContextArtifact>& outputs);

}  // namespace tarvello

namespace tarvello::canonical {

template <>
struct RecordTable<ContextAssemblyReceiptData> {
  using Assembly = ContextAssemblyReceiptData;
  static constexpr const char* what = "context_assembly_receipt";
  static constexpr auto fields = std::make_tuple(
      field("context_epoch_id", &Assembly::context_epoch_id),
      field("normalized_request_digest", &Assembly::normalized_request_digest),
      field("message_window_digest", &Assembly::message_window_digest), field("artifact_ids", &Assembly::artifact_ids),
      field("required_skill_artifact_ids", &Assembly::required_skill_artifact_ids),
      field("raw_from_sequence", &Assembly::raw_from_sequence),
      field("raw_through_sequence", &Assembly::raw_through_sequence),
      field("estimated_input_tokens", &Assembly::estimated_input_tokens),
      field("mandatory_input_tokens", &Assembly::mandatory_input_tokens));
};

template <>
struct RecordTable<ContextTransformReceiptData> {
  using Transform = ContextTransformReceiptData;
  static constexpr const char* what = "context_transform_receipt";
  static constexpr auto fields =
      std::make_tuple(field("source_context_epoch_id", &Transform::source_context_epoch_id),
                      field("transformer_identity", &Transform::transformer_identity),
                      field("input_artifact_ids", &Transform::input_artifact_ids),
                      field("output_artifact_ids", &Transform::output_artifact_ids),
                      field("preserved_required_artifact_ids", &Transform::preserved_required_artifact_ids));
};

}  // namespace tarvello::canonical
