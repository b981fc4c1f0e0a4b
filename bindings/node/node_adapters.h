#pragma once
// Python objects as engine nodes and tools. The engine owns the adapters these
// make; each adapter takes the GIL itself, so any engine thread may call or
// destroy it.
#include "module/common.h"

#include <memory>
#include <string>
#include <vector>

#include "engine/core/graph/graph_node.h"
#include "engine/core/graph/registries.h"
#include "engine/core/tools/tool.h"

namespace tarvello::pybind {

// Wraps whatever object a node factory returned for the node `name`; no type
// check (a missing run() shows when the node runs).
std::unique_ptr<graph::GraphNode> make_python_node(py::object node, std::string name);

// Installs a node type into one registry; the factory is captured (released
// under the GIL whenever the registry's last copy goes).
void register_scoped_python_node(graph::GraphRegistry& registry, const std::string& type, py::function factory);

// Python tools and native Tool objects to owned engine tools, in order. None
// gives none.
std::vector<std::unique_ptr<Tool>> tools_from_python(py::handle tools);

// _python_factories, _register_python_factory_internal, NodeFactory.
void bind_node_factory(py::module_& m);

}  // namespace tarvello::pybind
