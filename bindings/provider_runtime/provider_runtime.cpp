// Provider topic: chat records, provider value types and the provider
// runtime.
#include "module/common.h"

#include "bindings/provider_runtime/registration.h"
#include "engine/core/tools/tool.h"
#include "module/topics.h"

namespace tarvello::pybind {

void init_provider(py::module_& m) {
  init_chat_records(m);
  init_provider_types(m);

  provider_runtime::bind_request_formats(m);
  init_provider_options(m);
  provider_runtime::bind_controls(m);
  provider_runtime::bind_requests(m);
  // bind_providers gives make_provider_request default values of ProviderControls and
  // ProviderMode, and pybind11 converts defaults to Python at registration, so
  // bind_request_formats and bind_controls must have run by now.
  provider_runtime::bind_providers(m);

  // No constructor is bound here, so Python cannot create a Tool through this class.
  py::class_<tarvello::Tool, std::shared_ptr<tarvello::Tool>>(
      m, "Tool", "Native callable tool; Python tools use the package Tool wrapper.");

  provider_runtime::bind_descriptors(m);
}

}  // namespace tarvello::pybind
