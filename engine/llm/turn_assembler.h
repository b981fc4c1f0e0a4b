#pragma once
// Builds the input of one provider turn from a context store: the epoch's
// history window and its artifacts go into the request, which the provider
// then prepares. Returns the single-use prepared request with the assembly
// receipt recording what went in. docs/turn-assembly.md gives the order and
// the trimming rules.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/context/context_epoch.h"
#include "engine/core/context/context_receipts.h"
#include "engine/core/context/context_store.h"
#include "engine/llm/prepared_request.h"
#include "engine/llm/provider.h"
#include "engine/llm/provider_request.h"

namespace tarvello::llm {

class RuntimeTurnAssembler {
 public:
  // The store is used, not owned: it must outlive the assembler.
  explicit RuntimeTurnAssembler(ContextStore& store, std::vector<std::string> static_required_skill_artifact_ids = {},
                                std::uint64_t max_input_tokens = 0);
  RuntimeTurnAssembler(ContextStore& store, std::uint64_t max_input_tokens, RuntimeContextRequirements requirements);

  // Throws ContextBudgetBlocked when what the turn must carry does not fit
  // max_input_tokens (0: no ceiling), std::runtime_error when the epoch's
  // window changed in the store or an artifact is missing, and
  // std::invalid_argument when a required artifact or skill is not admitted
  // by the epoch.
  std::pair<PreparedProviderRequest, ContextAssemblyReceipt> assemble(Provider& provider, std::string owner_id,
                                                                      const ContextEpoch& epoch,
                                                                      ProviderRequest request) const;

  // A quarter of the admitted body's bytes, rounded up.
  static std::uint64_t estimate_input_tokens(const PreparedProviderRequest& request);
  // The digest ("sha256:...") of the family, model and normalised body.
  static std::string normalized_request_digest(const PreparedProviderRequest& request);

 private:
  ContextStore& store_;
  std::uint64_t max_input_tokens_;
  RuntimeContextRequirements requirements_;
};

}  // namespace tarvello::llm
