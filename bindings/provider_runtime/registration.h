#pragma once
// The steps of init_provider after the value types, one per group, each in
// the translation unit of its group; init_provider calls them in order.
#include "module/common.h"

#include <pybind11/pybind11.h>

namespace tarvello::pybind::provider_runtime {

void bind_request_formats(pybind11::module_& m);  // ProviderMode, OpenRouterRouting, ProviderResponseFormat
void bind_controls(pybind11::module_& m);         // ProviderControls, ProviderObserverLimits
void bind_requests(pybind11::module_& m);         // ProviderRetryPolicy, ProviderRequest
void bind_providers(pybind11::module_& m);        // PreparedProviderRequest, Provider, make_provider_request
void bind_descriptors(pybind11::module_& m);      // descriptors, policies, runtime options, SchemaProvider

}  // namespace tarvello::pybind::provider_runtime
