// Provider topic: chat records, provider value types, provider outcome
// exceptions and the provider runtime.
#include "module/common.h"
#include "module/topics.h"

namespace tarvello::pybind {

void init_provider(py::module_& m) {
  init_chat_records(m);
  init_provider_types(m);
  // Belongs after ProviderResponseFormat once the runtime registers it.
  init_provider_options(m);
}

}  // namespace tarvello::pybind
