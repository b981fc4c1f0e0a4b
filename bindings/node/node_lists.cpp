// List classes of channel writes and sends, registered early by the module
// entry; their element classes come with the node-context topic.
#include "module/common.h"

#include "engine/core/graph/channel_write.h"
#include "engine/core/graph/send.h"
#include "module/topics.h"

namespace tarvello::pybind {

void bind_channel_write_list(py::module_& m, const char* name) {
  bind_record_list<graph::ChannelWrite>(m, name,
                                        "List of ChannelWrite. Same live-mutation semantics as ChatMessageList.");
}

void bind_send_list(py::module_& m, const char* name) {
  bind_record_list<graph::Send>(m, name, "List of Send. Same live-mutation semantics as ChatMessageList.");
}

}  // namespace tarvello::pybind
