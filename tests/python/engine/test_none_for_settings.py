"""None for the policy or scope of a per-node engine setting is the empty
RuntimeError of a by-reference argument, not an argument mismatch."""
import pytest

import tarvello_engine as te


class Writer(te.GraphNode):
    def run(self, input):
        return [te.ChannelWrite("out", 1)]


@pytest.mark.parametrize("setting", [
    lambda e: e.set_node_retry_policy("n0", None),
    lambda e: e.set_node_cache_enabled("n0", True, None),
])
def test_none_for_a_node_setting(node_type, chain, setting):
    engine = te.GraphEngine.compile(chain(node_type(Writer)), te.NodeContext())
    with pytest.raises(RuntimeError) as raised:
        setting(engine)
    assert type(raised.value) is RuntimeError and str(raised.value) == ""
