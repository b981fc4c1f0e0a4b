"""The tool gate: every call of a batch is judged before any tool runs; Allow
(with rewritten arguments), Deny and Interrupt with resume."""
import json

import pytest

import tarvello_engine as te
from support import agent_graph


class Model(te.GraphNode):
    """Stands in for a model: asks for the given tool calls."""

    def __init__(self, name, calls):
        super().__init__(name)
        self.calls = calls

    def run(self, input):
        message = {"role": "assistant", "content": "", "tool_calls": self.calls}
        return [te.ChannelWrite("messages", [message])]


class Recorder(te.Tool):
    def __init__(self, name, seen):
        super().__init__(name)
        self.seen = seen

    def execute(self, args):
        self.seen.append((self.name, args))
        return f"{self.name} done"


def call(call_id, name, **args):
    return {"id": call_id, "name": name, "arguments": json.dumps(args)}


@pytest.fixture
def gated(node_type):
    """Compiles model -> tools -> END with a checkpoint store; returns (engine, seen)."""

    def build(*calls, tools=("transfer", "lookup")):
        seen = []
        ctx = te.NodeContext()
        ctx._pytools = [Recorder(name, seen) for name in tools]
        definition = {
            "channels": {"messages": {"reducer": "append", "default": []}},
            "nodes": {"model": {"type": node_type(Model, list(calls))}, "tools": {"type": "tool_dispatch"}},
            "edges": [
                {"from": te.START_NODE, "to": "model"},
                {"from": "model", "to": "tools"},
                {"from": "tools", "to": te.END_NODE},
            ],
        }
        return te.GraphEngine.compile(definition, ctx, te.InMemoryCheckpointStore()), seen

    return build


def tool_messages(channel, result):
    return [m for m in channel(result.output, "messages") if m["role"] == "tool"]


def test_interrupt_pauses_then_resume_value_reaches_the_gate(gated, channel):
    engine, seen = gated(call("1", "transfer", amount=5), call("2", "lookup", q="x"))
    asked = []

    def gate(tool_call, gctx):
        asked.append((tool_call.name, gctx.resume_value, gctx.thread_id))
        if tool_call.name != "transfer":
            return te.ToolDecision.allow()
        if gctx.resume_value is None:
            return te.ToolDecision.interrupt("approve transfer?", {"amount": json.loads(tool_call.arguments)["amount"]})
        return te.ToolDecision.allow({"amount": 1, "approved_by": gctx.resume_value})

    engine.set_tool_gate(gate)
    paused = engine.run(te.RunConfig("t1"))
    assert paused.interrupted and paused.status == te.RunStatus.Interrupted
    assert paused.interrupt_value["value"] == {"amount": 5}
    assert paused.interrupt_value["reason"] == "approve transfer?"
    assert seen == []  # the sibling call did not run either
    assert asked == [("transfer", None, "t1"), ("lookup", None, "t1")]

    done = engine.resume("t1", "alice")
    assert not done.interrupted
    assert seen == [("transfer", {"amount": 1, "approved_by": "alice"}), ("lookup", {"q": "x"})]
    assert asked[2:] == [("transfer", "alice", "t1"), ("lookup", "alice", "t1")]
    messages = channel(done.output, "messages")
    # The approval is not a conversation turn: tool results follow their calls.
    assert [m["role"] for m in messages] == ["assistant", "tool", "tool"]


def test_deny_comes_back_as_the_tool_message(gated, channel):
    engine, seen = gated(call("1", "transfer", amount=5), call("2", "lookup"))
    engine.set_tool_gate(
        lambda c, g: te.ToolDecision.deny("transfers are closed") if c.name == "transfer" else te.ToolDecision.allow()
    )
    result = engine.run(te.RunConfig("t"))
    messages = tool_messages(channel, result)
    assert [(m["tool_call_id"], m["content"]) for m in messages] == [("1", "transfers are closed"), ("2", "lookup done")]
    assert seen == [("lookup", {})]


class GateBroke(Exception):
    pass


def raising(c, g):
    raise GateBroke("gate down")


@pytest.mark.parametrize(
    "gate, error, text",
    [(raising, GateBroke, "gate down"), (lambda c, g: None, RuntimeError, "^$"), (lambda c, g: True, RuntimeError, "Unable to cast")],
)
def test_a_failing_gate_fails_the_node_and_no_tool_runs(gated, gate, error, text):
    engine, seen = gated(call("1", "lookup"))
    engine.set_tool_gate(gate)
    with pytest.raises(error, match=text) as info:
        engine.run(te.RunConfig("t"))
    assert info.value.node_name == "tools"
    assert seen == []


def test_gate_replaced_and_removed(gated, channel):
    engine, seen = gated(call("1", "lookup"))
    other, other_seen = gated(call("1", "lookup"))
    engine.set_tool_gate(lambda c, g: te.ToolDecision.deny("no"))
    engine.set_tool_gate(lambda c, g: te.ToolDecision.deny("still no"))
    assert tool_messages(channel, engine.run(te.RunConfig("a")))[0]["content"] == "still no"
    other.run(te.RunConfig("b"))  # another engine is not gated
    assert other_seen == [("lookup", {})]
    engine.set_tool_gate(None)
    engine.set_tool_gate(None)
    engine.run(te.RunConfig("c"))
    assert seen == [("lookup", {})]


def test_decisions_and_context_values():
    allow = te.ToolDecision.allow(["not", "a", "dict"])
    assert allow.kind == te.ToolDecision.Kind.Allow and allow.reason == ""
    deny = te.ToolDecision.deny("why")
    assert deny.kind == te.ToolDecision.Kind.Deny and deny.reason == "why" and int(te.ToolDecision.Kind.Deny) == 1
    assert te.ToolDecision.interrupt("ask").kind == te.ToolDecision.Kind.Interrupt
    for cls in (te.ToolDecision, te.ToolGateContext):
        with pytest.raises(TypeError, match="No constructor defined"):
            cls()
    with pytest.raises(TypeError):
        te.ToolDecision.deny(3)


class Looping(te.GraphNode):
    """Asks for one transfer per turn, twice, then stops."""

    def __init__(self, name):
        super().__init__(name)
        self.turns = 0

    def run(self, input):
        self.turns += 1
        if self.turns > 2:
            return [te.ChannelWrite("messages", [{"role": "assistant", "content": "done"}])]
        calls = [call(str(self.turns), "transfer", n=self.turns)]
        return [te.ChannelWrite("messages", [{"role": "assistant", "content": "", "tool_calls": calls}])]


def test_an_answer_approves_only_the_batch_that_asked(node_type):
    seen = []
    ctx = te.NodeContext()
    ctx._pytools = [Recorder("transfer", seen)]
    engine = te.GraphEngine.compile(agent_graph(node_type(Looping)), ctx, te.InMemoryCheckpointStore())
    engine.set_tool_gate(lambda c, g: te.ToolDecision.allow() if g.resume_value == "yes"
                         else te.ToolDecision.interrupt("approve?", json.loads(c.arguments)))
    assert engine.run(te.RunConfig("t")).interrupt_value["value"] == {"n": 1}
    second = engine.resume("t", "yes")
    assert second.interrupted and second.interrupt_value["value"] == {"n": 2}
    assert seen == [("transfer", {"n": 1})]
    assert not engine.resume("t", "yes").interrupted
    assert seen == [("transfer", {"n": 1}), ("transfer", {"n": 2})]
