#pragma once
// Registration functions of the binding topics, called once each by the module
// entry in a fixed order.
#include <pybind11/pybind11.h>

namespace tarvello::pybind {

// --- declare-first pass ------------------------------------------------------
// A function's signature names its argument and result classes in Python terms
// only when those classes are registered before it is bound. Classes that
// functions of earlier topics use are therefore registered first, empty, by
// these functions (called by the module entry before any topic); their topic
// then adds the members to the registered class through declared_class.

void declare_chat_records(pybind11::module_& m);  // ToolCall, ChatMessage, ChatTool
void declare_node_values(pybind11::module_& m);   // ChannelWrite, Send, CancelToken
void declare_descriptors(pybind11::module_& m);   // ValidatedDescriptor
void declare_registries(pybind11::module_& m);    // GraphRegistry
void declare_store(pybind11::module_& m);         // Store

// The class registered as `name` in scope, to add members to; Options are the
// holder, bases and trampoline it was declared with.
template <class T, class... Options>
pybind11::class_<T, Options...> declared_class(pybind11::handle scope, const char* name) {
  return pybind11::reinterpret_borrow<pybind11::class_<T, Options...>>(scope.attr(name));
}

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
