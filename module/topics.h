#pragma once
// Registration functions of the binding topics, called once each by the module
// entry in a fixed order.
#include <pybind11/pybind11.h>

namespace tarvello::pybind {

// module/
void init_chat_records(pybind11::module_& m);

// bindings/provider_types, bindings/provider_runtime
void init_provider_types(pybind11::module_& m);
void init_provider_options(pybind11::module_& m);
void init_provider(pybind11::module_& m);
void init_openinference(pybind11::module_& m);
void init_artifacts(pybind11::module_& m);

// bindings/node
void bind_channel_write_list(pybind11::module_& m, const char* name);
void bind_send_list(pybind11::module_& m, const char* name);
void init_node_context(pybind11::module_& m);
void init_node(pybind11::module_& m);

// bindings/engine
void init_graph(pybind11::module_& m);
void init_store(pybind11::module_& m);

// bindings/context
void init_hook(pybind11::module_& m);
void init_context(pybind11::module_& m);

// bindings/programs
void init_program(pybind11::module_& m);

// bindings/protocols
void init_a2a(pybind11::module_& m);
void init_mcp(pybind11::module_& m);

}  // namespace tarvello::pybind
