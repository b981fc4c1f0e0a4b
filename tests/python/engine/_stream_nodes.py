"""The nodes the streaming tests run: one that writes its name, one that also
emits a token through its own stream callback."""
import tarvello_engine as te


class Writer(te.GraphNode):
    def run(self, input):
        return [te.ChannelWrite("out", self.name)]


class Talker(te.GraphNode):
    """Emits a token (carrying the item it was sent, if any) while it runs."""

    def run(self, input):
        event = te.GraphEvent()
        event.type = te.GraphEvent.Type.LLM_TOKEN
        event.node_name = self.name
        event.data = {"item": input.state.get("item")}
        input.stream_cb(event)
        return [te.ChannelWrite("out", self.name)]
