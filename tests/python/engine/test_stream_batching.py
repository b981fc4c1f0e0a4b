"""Streamed events are delivered in batches: every event once, in the order the
engine emitted it, and before the run's outcome, for blocking and awaitable
streams alike, also when a node fails, when the run is cancelled from the
callback and when parallel tasks emit at once."""
import asyncio
import gc
import sys
import weakref
from pathlib import Path

import pytest

import tarvello_engine as te

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _stream_nodes import Talker, Writer  # noqa: E402

Type = te.GraphEvent.Type

pytestmark = pytest.mark.usefixtures("needs_awaitable_runs")


class Fails(te.GraphNode):
    def run(self, input):
        raise ValueError("stream broke")


class Witness(te.GraphNode):
    """Records what the callback had been handed when this node ran."""

    def __init__(self, name, seen, witnessed):
        super().__init__(name)
        self.seen, self.witnessed = seen, witnessed

    def run(self, input):
        self.witnessed.append(list(self.seen))
        return [te.ChannelWrite("out", self.name)]


class Plan(te.GraphNode):
    def run(self, input):
        return [te.Send("worker", {"item": i}) for i in range(16)]


def engine_order(names, talkers=()):
    """The events of a chain in the engine's order: start, tokens, end, the write, the values."""
    events = []
    for name in names:
        events.append((Type.NODE_START, name))
        if name in talkers:
            events.append((Type.LLM_TOKEN, name))
        events += [(Type.NODE_END, name), (Type.CHANNEL_WRITE, name), (Type.CHANNEL_WRITE, "")]
    return events


def stream(engine, config, how, on_event=None):
    """Runs a stream the given way; returns the (type, node) pairs delivered and the outcome or error."""
    seen = []

    def callback(event):
        seen.append((event.type, event.node_name))
        if on_event:
            on_event(event)

    try:
        if how == "blocking":
            outcome = engine.run_stream(config, callback)
        else:
            async def awaited():
                result = await engine.run_stream_async(config, callback)
                # Nothing may come after the result: give stray events a chance to show.
                await asyncio.sleep(0.01)
                return result

            # A loop of its own, never made the thread's current loop.
            loop = asyncio.new_event_loop()
            try:
                outcome = loop.run_until_complete(awaited())
            finally:
                loop.close()
    except Exception as error:  # the run's failure is part of what is compared
        outcome = error
    return seen, outcome


HOW = ["blocking", "awaitable"]


@pytest.mark.parametrize("how", HOW)
def test_a_chain_streams_every_event_once_in_the_engine_order(node_type, chain, how):
    kinds = [node_type(Talker) if i % 5 == 2 else node_type(Writer) for i in range(12)]
    engine = te.GraphEngine.compile(chain(*kinds), te.NodeContext())
    seen, outcome = stream(engine, te.RunConfig(f"order-{how}"), how)
    assert not isinstance(outcome, Exception) and not outcome.interrupted
    names = [f"n{i}" for i in range(12)]
    assert seen == engine_order(names, talkers={"n2", "n7"})


@pytest.mark.parametrize("how", HOW)
def test_events_before_a_failure_reach_the_callback_before_the_error(node_type, chain, how):
    engine = te.GraphEngine.compile(chain(node_type(Writer), node_type(Fails), node_type(Writer)),
                                    te.NodeContext())
    seen, outcome = stream(engine, te.RunConfig(f"fails-{how}"), how)
    assert isinstance(outcome, ValueError) and str(outcome) == "stream broke"
    assert seen == engine_order(["n0"]) + [(Type.NODE_START, "n1"), (Type.ERROR, "n1")]


def test_a_node_runs_after_the_callback_saw_every_earlier_event(node_type, chain):
    seen, witnessed = [], []
    witness = node_type(Witness, seen, witnessed)
    engine = te.GraphEngine.compile(chain(witness, witness, witness), te.NodeContext())
    engine.run_stream(te.RunConfig("witness"), lambda event: seen.append((event.type, event.node_name)))
    full = engine_order(["n0", "n1", "n2"])
    # Each node saw everything up to its own start: nothing waited in a batch while it ran.
    assert witnessed == [full[:1], full[:5], full[:9]]
    assert seen == full


def test_cancelling_from_the_callback_ends_the_run_and_its_events_there(node_type, chain):
    writer = node_type(Writer)
    engine = te.GraphEngine.compile(chain(writer, writer, writer, writer), te.NodeContext())
    config = te.RunConfig("cancel-from-callback")
    config.cancel_token = te.CancelToken()

    def on_event(event):
        if (event.type, event.node_name) == (Type.NODE_START, "n1"):
            config.cancel_token.cancel()

    seen, outcome = stream(engine, config, "blocking", on_event)
    assert isinstance(outcome, RuntimeError) and "cancelled" in str(outcome)
    # The step in progress ends, but the callback gets nothing after its cancel.
    assert seen == engine_order(["n0"]) + [(Type.NODE_START, "n1")]


@pytest.mark.parametrize("how", HOW)
def test_parallel_tasks_each_stream_their_events_once_and_in_their_order(unique, how):
    types = {"plan": unique("plan"), "worker": unique("talker")}
    te.NodeFactory.register_type(types["plan"], lambda name, config, ctx: Plan(name))
    te.NodeFactory.register_type(types["worker"], lambda name, config, ctx: Talker(name))
    definition = {
        "channels": {"out": {"reducer": "append", "default": []}, "item": {}},  # 16 tasks write it
        "nodes": {name: {"type": kind} for name, kind in types.items()},
        "edges": [{"from": te.START_NODE, "to": "plan"}, {"from": "worker", "to": te.END_NODE}],
    }
    engine = te.GraphEngine.compile(definition, te.NodeContext())
    engine.set_worker_count(4)
    config = te.RunConfig(f"fan-out-{how}")
    config.stream_mode = te.StreamMode.EVENTS | te.StreamMode.TOKENS
    events = []
    seen, outcome = stream(engine, config, how, lambda event: events.append((event.type, event.data)))
    assert not isinstance(outcome, Exception)
    workers = [(kind, data) for (kind, node), (_, data) in zip(seen, events) if node == "worker"]
    starts = [data["task"] for kind, data in workers if kind == Type.NODE_START]
    ends = [data["task"] for kind, data in workers if kind == Type.NODE_END]
    tokens = sorted(data["item"] for kind, data in workers if kind == Type.LLM_TOKEN)
    assert len(starts) == len(set(starts)) == 16 and sorted(ends) == sorted(starts)
    assert tokens == list(range(16))
    # A task's end never comes before its start, whichever thread delivered them.
    for task in starts:
        first_start = next(i for i, (k, d) in enumerate(workers) if k == Type.NODE_START and d["task"] == task)
        first_end = next(i for i, (k, d) in enumerate(workers) if k == Type.NODE_END and d["task"] == task)
        assert first_start < first_end


class Logger(te.GraphNode):
    """Appends its name to a list channel and rewrites a dict channel in place."""

    def run(self, input):
        doc = dict(input.state.get("doc") or {})
        doc["last"] = self.name
        return [te.ChannelWrite("log", [self.name]), te.ChannelWrite("doc", doc)]


@pytest.mark.parametrize("how", HOW)
def test_events_read_after_the_run_show_the_values_of_their_own_step(node_type, chain, how):
    logger = node_type(Logger)
    definition = chain(logger, logger, logger)
    definition["channels"] = {"log": {"reducer": "append", "default": []}, "doc": {"default": {}}}
    engine = te.GraphEngine.compile(definition, te.NodeContext())
    kept = []
    seen, outcome = stream(engine, te.RunConfig(f"late-read-{how}"), how, kept.append)
    assert not isinstance(outcome, Exception)
    del engine  # nothing an event shows may depend on the engine or its run
    expected = []
    for step, name in enumerate(["n0", "n1", "n2"], start=1):
        task = {"step": step, "task": f"{step}:0:{name}"}
        log = ["n0", "n1", "n2"][:step]
        expected += [(Type.NODE_START, name, dict(task, attempt=1)), (Type.NODE_END, name, task),
                     (Type.CHANNEL_WRITE, name, {"channel": "log", "value": [name]}),
                     (Type.CHANNEL_WRITE, name, {"channel": "doc", "value": {"last": name}}),
                     (Type.CHANNEL_WRITE, "", {"step": step, "values": {"log": log, "doc": {"last": name}}})]
    assert [(e.type, e.node_name, e.data) for e in kept] == expected
    # Each read is a value of its own: changing one leaves the event as it was.
    kept[-1].data["values"]["log"].append("changed")
    assert kept[-1].data["values"]["log"] == ["n0", "n1", "n2"]


class Event(te.GraphEvent):
    pass


@pytest.mark.parametrize("how", HOW)
def test_streamed_event_objects_are_graph_events_in_every_way(node_type, chain, how):
    engine = te.GraphEngine.compile(chain(node_type(Writer), node_type(Writer)), te.NodeContext())
    kept, refs = [], []

    def keep(event):
        # Every other event gets a weak reference; the first few are kept past the run.
        if len(refs) % 2 == 0:
            refs.append(weakref.ref(event))
        else:
            refs.append(None)
        if len(kept) < 3:
            kept.append(event)

    seen, outcome = stream(engine, te.RunConfig(f"objects-{how}"), how, keep)
    assert not isinstance(outcome, Exception)
    assert len(refs) == len(seen) == 8
    assert all(type(event) is te.GraphEvent for event in kept)
    # A streamed event takes new values as one made in Python does.
    event = kept[0]
    event.type, event.node_name, event.data = Type.LLM_TOKEN, "renamed", {"token": "x"}
    assert (event.type, event.node_name, event.data) == (Type.LLM_TOKEN, "renamed", {"token": "x"})
    assert [(e.type, e.node_name) for e in kept[1:]] == [(Type.NODE_END, "n0"), (Type.CHANNEL_WRITE, "n0")]
    # (seen holds each event's type, which keeps its event alive)
    del kept, event, seen
    gc.collect()
    assert all(ref() is None for ref in refs if ref is not None)
    # Events made in Python, and of a subclass, come and go beside the streamed ones.
    made = [te.GraphEvent(), Event()]
    made[1].node_name = "sub"
    probe = weakref.ref(made[1])
    assert made[1].node_name == "sub"
    del made
    assert probe() is None


@pytest.mark.parametrize("how", HOW)
def test_events_the_callback_lets_go_of_each_show_their_own_values(node_type, chain, how):
    engine = te.GraphEngine.compile(chain(node_type(Writer), node_type(Writer), node_type(Writer)),
                                    te.NodeContext())
    read, kept = [], []

    def look(event):
        # Plain values only: nothing keeps the event object once this returns,
        # except for the one event kept whole.
        read.append((int(event.type), event.node_name, event.data))
        if len(read) == 6:
            kept.append(event)

    config = te.RunConfig(f"let-go-{how}")
    if how == "blocking":
        engine.run_stream(config, look)
    else:
        async def awaited():
            await engine.run_stream_async(config, look)

        loop = asyncio.new_event_loop()
        try:
            loop.run_until_complete(awaited())
        finally:
            loop.close()
    expected = []
    for step, name in enumerate(["n0", "n1", "n2"], start=1):
        task = {"step": step, "task": f"{step}:0:{name}"}
        expected += [(int(Type.NODE_START), name, dict(task, attempt=1)), (int(Type.NODE_END), name, task),
                     (int(Type.CHANNEL_WRITE), name, {"channel": "out", "value": name}),
                     (int(Type.CHANNEL_WRITE), "", {"step": step, "values": {"out": name}})]
    assert read == expected
    # The event kept stays the one it was while later events went by.
    assert (int(kept[0].type), kept[0].node_name, kept[0].data) == expected[5]
