"""Subgraph nodes: a pause inside one is answered like any other, whatever the
store; what the inner run writes reaches the parent as the node's own writes
(through the parent's reducers and its parallel-write check); an inner run
stopped by its step limit fails the node; validate() sees subgraph writers."""
import sys
from pathlib import Path

import pytest

import tarvello_engine as te

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _checkpoint_db import fresh, open_store  # noqa: E402

S, E = te.START_NODE, te.END_NODE


class Prep(te.GraphNode):
    """Counts its calls: a resume must continue the inner run, not start it again."""

    def __init__(self, name, calls):
        super().__init__(name)
        self.calls = calls

    def run(self, input):
        self.calls.append(self.name)
        return [te.ChannelWrite("log", ["prep"])]


class Ask(te.GraphNode):
    def run(self, input):
        if input.ctx.resume_value is None:
            raise te.NodeInterrupt("approve?", {"asked": self.name})
        return [te.ChannelWrite("answer", input.ctx.resume_value), te.ChannelWrite("log", ["answered"])]


class Write(te.GraphNode):
    """Writes one fixed value to one channel."""

    def __init__(self, name, channel, value):
        super().__init__(name)
        self.channel, self.value = channel, value

    def run(self, input):
        return [te.ChannelWrite(self.channel, self.value)]


class Fan(te.GraphNode):
    def run(self, input):
        return [te.Send("sub", {"k": k}) for k in range(3)]


class AppendK(te.GraphNode):
    def run(self, input):
        return [te.ChannelWrite("items", [input.state.get("k")])]


class Again(te.GraphNode):
    def run(self, input):
        return [te.ChannelWrite("n", (input.state.get("n") or 0) + 1)]


def graph(nodes, edges, channels=None):
    return {"channels": channels or {}, "nodes": nodes, "edges": edges}


def line(*names):
    """START -> names... -> END as edges."""
    path = [S, *names, E]
    return [{"from": a, "to": b} for a, b in zip(path, path[1:])]


def subgraph(definition):
    return {"type": "subgraph", "config": {"definition": definition}}


def fan_in(**nodes):
    """Every node straight from START and straight to END: one step, in parallel."""
    edges = [{"from": S, "to": n} for n in nodes] + [{"from": n, "to": E} for n in nodes]
    return nodes, edges


def one_node(type_name, channels=None):
    return subgraph(graph({"n": {"type": type_name}}, line("n"), channels))


PAUSE_CHANNELS = {"log": {"reducer": "append", "default": []}, "answer": {}}


@pytest.mark.parametrize("depth", [1, 2], ids=["subgraph", "subgraph-in-subgraph"])
@pytest.mark.parametrize("kind", ["memory", "sqlite", "postgres", "python"])
def test_a_pause_inside_a_subgraph_is_answered_by_resume(node_type, tmp_path, kind, depth):
    calls = []
    inner = graph({"prep": {"type": node_type(Prep, calls)}, "ask": {"type": node_type(Ask)}}, line("prep", "ask"),
                  PAUSE_CHANNELS)
    for _ in range(depth):
        inner = graph({"sub": subgraph(inner)}, line("sub"), PAUSE_CHANNELS)
    thread = fresh("sub")
    store = open_store(kind, tmp_path)
    paused = te.GraphEngine.compile(inner, te.NodeContext(), store).run(te.RunConfig(thread))
    assert paused.interrupted and paused.interrupt_node == "sub" and paused.interrupt_value == {"asked": "ask"}
    assert paused.output["channels"]["log"] == []  # nothing of the paused step is committed

    # Another engine on the same store: only the store carries the pause.
    done = te.GraphEngine.compile(inner, te.NodeContext(), store).resume(thread, "yes")
    assert done.status == te.RunStatus.Completed
    assert done.output["channels"]["answer"] == "yes"
    assert done.output["channels"]["log"] == ["prep", "answered"]  # each inner write once
    assert calls == ["prep"]  # the inner run went on from its pause
    with pytest.raises(RuntimeError, match="has no pending interrupt"):
        te.GraphEngine.compile(inner, te.NodeContext(), store).resume(thread, "again")


def parallel_subgraphs(types):
    channels = {"x": {}, "y": {}}
    return graph(*fan_in(a=one_node(types.write_x, channels), b=one_node(types.write_y, channels)), channels)


def python_beside_subgraph(types):
    channels = {"x": {}, "y": {}}
    return graph(*fan_in(a={"type": types.write_x}, b=one_node(types.write_y, channels)), channels)


def two_appending_subgraphs(types):
    channels = {"items": {"reducer": "append", "default": []}}
    return graph(*fan_in(a=one_node(types.append_a, channels), b=one_node(types.append_b, channels)), channels)


def send_to_a_subgraph(types):
    channels = {"items": {"reducer": "append", "default": []}}
    return graph({"fan": {"type": types.fan}, "sub": one_node(types.append_k, channels)},
                 [{"from": S, "to": "fan"}, {"from": "sub", "to": E}], channels)


@pytest.fixture
def types(node_type):
    class Types:
        write_x = node_type(Write, "x", 1)
        write_y = node_type(Write, "y", 2)
        write_x_too = node_type(Write, "x", 3)
        append_a = node_type(Write, "items", ["a"])
        append_b = node_type(Write, "items", ["b"])
        fan = node_type(Fan)
        append_k = node_type(AppendK)

    return Types


@pytest.mark.parametrize("workers", [1, 4])
@pytest.mark.parametrize("make, given, expected", [
    (parallel_subgraphs, {"x": 10, "y": 20}, {"x": 1, "y": 2}),
    (python_beside_subgraph, {"x": 10, "y": 20}, {"x": 1, "y": 2}),
    (two_appending_subgraphs, {"items": ["old"]}, {"items": ["old", "a", "b"]}),
    # Each task appends its own item; the Send's own key "k" stays out of the parent.
    (send_to_a_subgraph, {}, {"items": [0, 1, 2]}),
], ids=["parallel-subgraphs", "python-beside-subgraph", "two-appending-subgraphs", "send-x3"])
def test_a_subgraph_writes_only_what_its_inner_run_wrote(types, workers, make, given, expected):
    engine = te.GraphEngine.compile(make(types), te.NodeContext())
    engine.set_worker_count(workers)
    assert engine.run(te.RunConfig("t", input=given)).output["channels"] == expected


def test_subgraphs_writing_one_reducerless_channel_in_one_step_fail_the_step(types):
    channels = {"x": {}}
    definition = graph(*fan_in(a=one_node(types.write_x, channels), b=one_node(types.write_x_too, channels)),
                       channels)
    with pytest.raises(RuntimeError, match=r"^channel 'x' has no reducer, but several tasks of one step wrote it: "
                                           r"'a', 'b'"):
        te.GraphEngine.compile(definition, te.NodeContext()).run(te.RunConfig("t"))


def test_an_inner_run_stopped_by_its_step_limit_fails_the_subgraph_node(node_type):
    loop = graph({"n": {"type": node_type(Again)}}, [{"from": S, "to": "n"}, {"from": "n", "to": "n"}], {"n": {}})
    direct = te.GraphEngine.compile(loop, te.NodeContext()).run(te.RunConfig("t"))
    assert direct.status == te.RunStatus.StepLimit and direct.max_steps_exhausted
    outer = graph({"sub": subgraph(loop), "after": {"type": node_type(Again)}}, line("sub", "after"), {"n": {}})
    with pytest.raises(RuntimeError, match="^subgraph 'sub' stopped at its step limit of 50 steps") as failure:
        te.GraphEngine.compile(outer, te.NodeContext()).run(te.RunConfig("t"))
    assert failure.value.node_name == "sub"


class Boom(te.GraphNode):
    def run(self, input):
        raise ValueError("boom")


def test_a_retried_subgraph_node_fails_with_its_own_attempts_caused_by_the_inner_failure(node_type):
    inner = one_node(node_type(Boom))
    retried = {**inner, "retry_policy": {"max_retries": 2, "initial_delay_ms": 1}}
    outer = graph({"sub": subgraph(graph({"mid": retried}, line("mid")))}, line("sub"))
    with pytest.raises(RuntimeError, match="^node 'sub' failed: node 'mid' failed") as failure:
        te.GraphEngine.compile(outer, te.NodeContext()).run(te.RunConfig("t"))
    mid = failure.value.__cause__
    assert (failure.value.node_name, failure.value.attempts) == ("sub", 1)
    assert (type(mid), mid.node_name, mid.attempts) == (RuntimeError, "mid", 3)
    assert (type(mid.__cause__), mid.__cause__.node_name, mid.__cause__.attempts) == (ValueError, "n", 1)


class Model(te.GraphNode):
    """Stands in for a model asking for one tool call."""

    def run(self, input):
        call = {"id": "1", "name": "transfer", "arguments": "{}"}
        return [te.ChannelWrite("messages", [{"role": "assistant", "content": "", "tool_calls": [call]}])]


class Transfer(te.Tool):
    def __init__(self, ran):
        super().__init__("transfer")
        self.ran = ran

    def execute(self, args):
        self.ran.append(args)
        return "sent"


def test_the_engines_tool_gate_judges_tool_calls_inside_subgraphs(node_type):
    messages = {"messages": {"reducer": "append", "default": []}}
    inner = graph({"model": {"type": node_type(Model)}, "tools": {"type": "tool_dispatch"}}, line("model", "tools"),
                  messages)
    ran, ctx = [], te.NodeContext()
    ctx._pytools = [Transfer(ran)]
    engine = te.GraphEngine.compile(graph({"sub": subgraph(inner)}, line("sub"), messages), ctx,
                                    te.InMemoryCheckpointStore())
    asked = []

    def gate(call, gctx):
        asked.append(gctx.resume_value)
        return te.ToolDecision.allow() if gctx.resume_value == "yes" else te.ToolDecision.interrupt("send?")

    engine.set_tool_gate(gate)
    paused = engine.run(te.RunConfig("t"))
    assert paused.interrupted and paused.interrupt_value["tool_call"]["name"] == "transfer"
    assert ran == []
    done = engine.resume("t", "yes")
    assert ran == [{}] and asked == [None, "yes"]
    # An approval is no turn of the conversation.
    assert [m["role"] for m in done.output["channels"]["messages"]] == ["assistant", "tool"]


MESSAGES_WRITER = graph({"tools": {"type": "tool_dispatch"}}, line("tools"))


@pytest.mark.parametrize("parent_channels, inner, expected", [
    ({"messages": {}}, MESSAGES_WRITER, [("E12", "channels.messages", ["a", "b"])]),
    ({"messages": {"reducer": "append"}}, MESSAGES_WRITER, []),
    # A subgraph in the subgraph writes through it.
    ({"messages": {}}, graph({"s": subgraph(MESSAGES_WRITER)}, line("s")), [("E12", "channels.messages", ["a", "b"])]),
    # A channel only the inner graph has never reaches the parent.
    ({}, dict(MESSAGES_WRITER, channels={"messages": {}}), []),
], ids=["reducerless", "append", "nested", "inner-only"])
def test_validate_counts_subgraph_nodes_as_writers(parent_channels, inner, expected):
    definition = graph(*fan_in(a=subgraph(inner), b=subgraph(inner)), parent_channels)
    found = [(d.code, d.path, d.witness["nodes"]) for d in te.validate(definition).warnings() if d.code == "E12"]
    assert found == expected
