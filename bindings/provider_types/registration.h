#pragma once
// The steps of init_provider_types, one per group of classes, each in the
// translation unit of its group. init_provider_types calls them in order.
#include "module/common.h"

#include <pybind11/pybind11.h>

namespace tarvello::pybind::provider_types {

void bind_enumerations(pybind11::module_& m);
void bind_message_values(pybind11::module_& m);   // parts, image, native views, message
void bind_results(pybind11::module_& m);          // usage to ProviderOutcome
void bind_stream_events(pybind11::module_& m);    // ProviderLocalId to ProviderEvent
void bind_projection(pybind11::module_& m);       // portable_message, project_message
void bind_native_archives(pybind11::module_& m);  // NativeArchiveLimits, NativeArchive

}  // namespace tarvello::pybind::provider_types
