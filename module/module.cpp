// Entry point of _tarvello: the version gate, the module object, and every
// topic's registration in a fixed order. The order matters: list classes exist
// before the records that use them as defaults, base classes before derived
// ones.
#include "engine/core/base/chat.h"
#include "engine/core/graph/channel_write.h"
#include "engine/core/graph/send.h"
#include "module/common.h"
#include "module/openssl_init.h"
#include "module/secret_gate.h"
#include "module/topics.h"
#include "module/translators.h"

namespace tp = tarvello::pybind;

PYBIND11_MODULE(_tarvello, m) {
  m.doc() =
      "Tarvello engine \u2014 Python bindings.\n"
      "\n"
      "This module is the native extension; the public Python surface is\n"
      "the `tarvello_engine` package, which re-exports the symbols below.\n";
  m.attr("__version__") = "0.13.0";

  // Before libcurl or libpq initialise OpenSSL with its exit-time cleanup.
  tp::init_openssl_without_exit_cleanup();

  // Every exception translator, and the provider outcome exception classes.
  tp::register_translators(m);

  // Stops the module's threads before the interpreter finalises.
  tp::install_exit_hook(m);

  // Declare-first pass: classes that earlier bindings name in signatures.
  tp::declare_chat_records(m);
  tp::declare_node_values(m);
  tp::declare_descriptors(m);
  tp::declare_registries(m);
  tp::declare_store(m);

  // Record lists. Their element classes get their members later.
  tp::bind_record_list<tarvello::ChatMessage>(m, "ChatMessageList",
                                              "Live mutable vector of portable graph ChatMessage values.");
  tp::allow_list_conversion<tarvello::ChatMessage>();
  tp::bind_record_list<tarvello::ChatTool>(m, "ChatToolList",
                                           "List of ChatTool. Same live-mutation semantics as ChatMessageList.");
  tp::allow_list_conversion<tarvello::ChatTool>();
  tp::bind_record_list<tarvello::ToolCall>(m, "ToolCallList",
                                           "List of ToolCall. Same live-mutation semantics as ChatMessageList.");
  tp::allow_list_conversion<tarvello::ToolCall>();
  tp::bind_channel_write_list(m, "ChannelWriteList");
  tp::allow_list_conversion<tarvello::graph::ChannelWrite>();
  tp::bind_send_list(m, "SendList");
  tp::allow_list_conversion<tarvello::graph::Send>();

  // Provider topic: chat records, provider values, outcome errors, runtime.
  tp::init_provider(m);
  // Derives from the bound Provider class.
  tp::init_openinference(m);

  // Nodes and the graph engine.
  tp::init_node_context(m);
  tp::init_graph(m);
  tp::init_node(m);
  tp::init_artifacts(m);
  tp::init_store(m);

  // Hooks, context and receipts, programs.
  tp::init_hook(m);
  tp::init_context(m);
  tp::init_program(m);

  // Protocol submodules.
  tp::init_a2a(m);
  tp::init_mcp(m);

  // Last, so that its translator is tried first.
  tp::install_wait_interruption();

  // Once every function is bound: the gate that takes secrets (and argument
  // values) out of every message the module raises.
  tp::gate_bound_functions(m);
}
