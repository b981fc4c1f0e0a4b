"""None where a bound value is taken by reference is an empty RuntimeError."""
import pytest

import tarvello_engine as te


class Noop(te.GraphNode):
    def run(self, input):
        return None


class Item:
    channel, value, mode = "out", 1, None


@pytest.fixture
def engine(node_type, chain):
    engine = te.GraphEngine.compile(chain(node_type(Noop)), te.NodeContext())
    engine.set_checkpoint_store(te.InMemoryCheckpointStore())
    return engine


@pytest.mark.parametrize("call", [
    lambda e: e.run(None),
    lambda e: e.run_stream(None, print),
    lambda e: e.resume_from(None, "cid"),
    lambda e: e.update_state("t", [Item()]),
])
def test_none_for_a_bound_argument(engine, call):
    with pytest.raises(RuntimeError) as raised:
        call(engine)
    assert type(raised.value) is RuntimeError and str(raised.value) == ""
    assert engine.get_state("t") is None  # nothing was applied


@pytest.mark.parametrize("call", [lambda e: e.run(5), lambda e: e.run_stream(5, print), lambda e: e.resume_from(5, "c")])
def test_other_wrong_types_stay_argument_mismatches(engine, call):
    with pytest.raises(TypeError):
        call(engine)


@pytest.mark.parametrize("op", ["__or__", "__and__"])
def test_stream_mode_operators_name_their_operand(op):
    assert f"{op}(self: tarvello_engine._tarvello.StreamMode, other: tarvello_engine._tarvello.StreamMode)" in getattr(
        te.StreamMode, op).__doc__
    assert getattr(te.StreamMode.EVENTS, op)(other=te.StreamMode.TOKENS) in (te.StreamMode(3), te.StreamMode(0))
