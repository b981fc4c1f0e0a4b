// Node-facing values: NodeContext, ChannelWrite, Send, Command, StreamMode, GraphEvent.
#include "module/common.h"
#include "module/topics.h"

namespace tarvello::pybind {

void init_node_context(py::module_&) {}

}  // namespace tarvello::pybind
