// Context, receipts and the runtime profile: the topic's registration in its
// fixed order, its enumerations and the ContextBudgetBlocked translation.
//
// The GIL: every binding here converts its arguments and builds its result
// with the GIL held. The few that release it around their one engine call
// (the archived history record forms, store reads that may block, dispatch
// and invocation) copy every Python-owned input first: a bytes or bytearray
// argument is taken as an owned string, never as a view another thread could
// resize while the GIL is released.
#include "module/common.h"

#include "bindings/context/context_topic.h"
#include "engine/core/context/context_enums.h"
#include "engine/core/context/dispatch_receipts.h"
#include "module/topics.h"
#include "module/translators.h"

namespace tarvello::pybind {
namespace context {
void bind_enumerations(py::module_& m) {
  bind_enum<RuntimeTrustClass>(m);
  bind_enum<ContextArtifactKind>(m);
  bind_enum<ContextPlacement>(m);
  bind_enum<RuntimeGuaranteeProfile>(m);
  bind_enum<ContextStoreAppendResult>(m);
  bind_enum<ContextArtifactPutResult>(m);
  bind_enum<ProviderDispatchReceiptPutResult>(m);
  bind_enum<ProviderDispatchOutcomePutResult>(m);
  bind_enum<ProviderDispatchState>(m);
}

}  // namespace context

void init_context(py::module_& m) {
  context::bind_enumerations(m);
  context::bind_history_records(m);
  context::bind_artifacts_and_epochs(m);
  context::bind_assembly_receipts(m);
  context::bind_context_stores(m);
  context::bind_transform_receipts(m);
  register_context_translators(m);
  context::bind_turn_assembler(m);
  context::bind_dispatch_receipts(m);
  context::bind_dispatch_stores(m);
  context::bind_runtime_profile(m);
}

}  // namespace tarvello::pybind
