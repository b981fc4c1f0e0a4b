"""run_stream: events in order, events a node emits itself, and a callback that raises
(Ctrl-C and sys.exit in it stop the run)."""
import sys
from pathlib import Path

import pytest

import tarvello_engine as te

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _stream_nodes import Talker, Writer  # noqa: E402

Type = te.GraphEvent.Type


def starts_and_ends(events):
    return [(e.type, e.node_name) for e in events if e.type in (Type.NODE_START, Type.NODE_END)]


def test_events_arrive_in_order(node_type, chain):
    writer = node_type(Writer)
    engine = te.GraphEngine.compile(chain(writer, writer), te.NodeContext())
    events = []
    result = engine.run_stream(te.RunConfig("s1"), events.append)
    assert not result.interrupted
    assert starts_and_ends(events) == [
        (Type.NODE_START, "n0"), (Type.NODE_END, "n0"), (Type.NODE_START, "n1"), (Type.NODE_END, "n1"),
    ]


def test_a_node_emits_through_its_stream_callback(node_type, chain):
    engine = te.GraphEngine.compile(chain(node_type(Talker)), te.NodeContext())
    events = []
    engine.run_stream(te.RunConfig("s2"), events.append)
    tokens = [e for e in events if e.type == Type.LLM_TOKEN]
    assert [(e.node_name, e.data) for e in tokens] == [("n0", {"item": None})]
    start, end = events.index(next(e for e in events if e.type == Type.NODE_START)), events.index(tokens[0])
    assert start < end


def test_a_raising_callback_is_printed_and_the_run_completes(node_type, chain, capfd, channel):
    writer = node_type(Writer)
    engine = te.GraphEngine.compile(chain(writer, writer), te.NodeContext())
    seen = []

    def callback(event):
        seen.append(event.type)
        raise KeyError("callback broke")

    result = engine.run_stream(te.RunConfig("s3"), callback)
    assert channel(result.output, "out") == "n1"
    assert seen.count(Type.NODE_END) == 2  # every later event still came
    assert "callback broke" in capfd.readouterr().err


class Counter(te.GraphNode):
    def run(self, input):
        return [te.ChannelWrite("n", (input.state.get("n") or 0) + 1)]


STOPS = [KeyboardInterrupt, lambda: SystemExit(3)]


@pytest.mark.parametrize("stop", STOPS, ids=["ctrl_c", "sys_exit"])
def test_ctrl_c_or_sys_exit_in_a_callback_stops_the_run_and_reaches_the_caller(node_type, chain, stop):
    counter = node_type(Counter)
    engine = te.GraphEngine.compile(chain(*[counter] * 50), te.NodeContext())
    raised, seen = stop(), []

    def callback(event):
        seen.append(event)
        if event.type == Type.NODE_END and event.node_name == "n2":
            raise raised

    with pytest.raises(type(raised)) as caught:
        engine.run_stream(te.RunConfig("s4"), callback)
    assert caught.value is raised
    assert seen[-1].node_name == "n2"  # nothing reaches the callback after it
    assert not any(e.node_name == "n49" for e in seen)


@pytest.mark.parametrize("stop", STOPS, ids=["ctrl_c", "sys_exit"])
def test_the_callers_token_is_left_alone_when_a_callback_stops_the_run(node_type, chain, stop):
    engine = te.GraphEngine.compile(chain(node_type(Counter)), te.NodeContext())
    config = te.RunConfig("s5")
    config.cancel_token = te.CancelToken()

    def callback(event):
        raise stop()

    with pytest.raises((KeyboardInterrupt, SystemExit)):
        engine.run_stream(config, callback)
    assert not config.cancel_token.is_cancelled()


@pytest.mark.parametrize("bad", [42, None, "print"])
def test_run_stream_needs_a_callable(node_type, chain, bad):
    engine = te.GraphEngine.compile(chain(node_type(Writer)), te.NodeContext())
    with pytest.raises(TypeError, match=r"run_stream\(\): incompatible function arguments(.|\n)*callback: Callable"):
        engine.run_stream(te.RunConfig("s5"), bad)
    # Refused before the run began: the thread has no state.
    assert engine.get_state("s5") is None
