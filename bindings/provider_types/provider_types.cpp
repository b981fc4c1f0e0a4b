// Provider value types: the SDK's enumerations, message parts, messages,
// native views, usage, errors, completions, failures and outcomes, and the
// projection between portable chat messages and typed messages.
#include "module/common.h"

#include "bindings/provider_types/registration.h"
#include "engine/core/base/chat_projection.h"
#include "module/topics.h"
#include "sdk/core/enums.h"

namespace tarvello::pybind {
namespace provider_types {

// Registers the SDK enumerations and the two message projection functions, and runs all
// registration steps of the provider types on one module. The enumerations go first so that the
// classes of the later steps can show their Python names in property signatures. No name lists are
// passed here, unlike in the request options, so the member names do not come from these calls.
void bind_enumerations(py::module_& m) {
  bind_enum<ovra::Role>(m, "ProviderRole");
  bind_enum<ovra::ToolCallKind>(m, "ProviderToolCallKind");
  bind_enum<ovra::InvalidReason>(m, "InvalidToolCallReason");
  bind_enum<ovra::Evidence>(m, "UsageEvidence");
  bind_enum<ovra::UsageStage>(m, "UsageStage");
  bind_enum<ovra::UsageQuality>(m, "UsageQuality");
  bind_enum<ovra::StopKind>(m, "ProviderStopKind");
  bind_enum<ovra::ErrorKind>(m, "ProviderErrorKind");
  bind_enum<ovra::RetryClass>(m, "ProviderRetryClass");
  bind_enum<ovra::RetrySafety>(m, "ProviderRetrySafety");
  bind_enum<ovra::ImageDetail>(m, "ProviderImageDetail");
  bind_enum<ovra::PartKind>(m, "ProviderPartKind");
  bind_enum<ovra::DeltaChannel>(m, "ProviderDeltaChannel");
}

void bind_projection(py::module_& m) {
  // Both projection functions run with the GIL held, since nothing releases it around the call.
  m.def(
      "portable_message", [](const ChatMessage& message) { return tarvello::portable_message(message); }, "message"_a);
  m.def(
      "project_message", [](const ovra::Message& message) { return tarvello::project_message(message); }, "message"_a);
}

}  // namespace provider_types

// Keep the order: pybind11 fixes signature text at definition time, so a type should be registered
// before the steps whose properties return it.
void init_provider_types(py::module_& m) {
  provider_types::bind_enumerations(m);
  provider_types::bind_message_values(m);
  provider_types::bind_results(m);
  provider_types::bind_stream_events(m);
  provider_types::bind_projection(m);
  provider_types::bind_native_archives(m);
}

}  // namespace tarvello::pybind
