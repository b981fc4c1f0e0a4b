"""Hook phases fired by graph runs through the engine's hook runtime."""
import json

import pytest

import tarvello_engine as te
from tarvello_engine import _tarvello as t

P = t.HookPhase


class Writer(te.GraphNode):
    def run(self, input):
        return [te.ChannelWrite("out", input.state.get("out") + 1)]


class Echo(te.Tool):
    def __init__(self):
        super().__init__("echo")

    def execute(self, args):
        return json.dumps(args)


def hook(definition_id, phase, target="recorder", **fields):
    d = t.HookDefinitionData()
    d.definition_id, d.phase, d.target_id = definition_id, phase, target
    for k, v in fields.items():
        setattr(d, k, v)
    return t.HookDefinition.create(d)


ALL_RUN_PHASES = [P.MessageAdmitted, P.CheckpointPublished, P.BeforeTerminalPublication, P.RunFailed,
                  P.RunCancelled]


@pytest.fixture
def recorded():
    calls = []
    callbacks = {"recorder": lambda input, event_type, data: calls.append((event_type, data))}
    return calls, callbacks


def test_a_run_fires_its_phases_in_order(node_type, chain, recorded, testing):
    calls, callbacks = recorded
    runtime = t.create_hook_runtime([hook(p.name, p) for p in ALL_RUN_PHASES], callbacks)
    store = te.InMemoryCheckpointStore()
    definition = {**chain(node_type(Writer), node_type(Writer)), "channels": {"out": {"default": 0}}}
    engine = te.GraphEngine.compile(definition, te.NodeContext(), store)
    engine.set_hook_runtime(runtime)
    result = engine.run(te.RunConfig("h1", input={"out": 10}))

    types = [event_type for event_type, _ in calls]
    assert types[0] == "run.started" and types[-1] == "run.completing"
    assert set(types[1:-1]) == {"checkpoint.published"}
    published = [data["checkpoint_id"] for event_type, data in calls if event_type == "checkpoint.published"]
    assert published == [c.id for c in reversed(engine.get_state_history("h1"))]
    assert calls[0][1]["values"]["out"] == 10 and calls[0][1]["thread_id"] == "h1"
    assert calls[-1][1]["values"]["out"] == 12 and calls[-1][1]["checkpoint_id"] == result.checkpoint_id
    journal = testing.hook_journal(runtime)
    assert len(journal) == len(calls) and all(r["status"] == "Succeeded" for r in journal)


def test_a_fail_closed_hook_stops_the_run(node_type, chain, recorded, testing):
    calls, callbacks = recorded

    def gate(input, event_type, data):
        raise ValueError("not publishing this")

    callbacks["gate"] = gate
    runtime = t.create_hook_runtime(
        [hook("gate", P.BeforeTerminalPublication, "gate", idempotency=t.HookIdempotency.NonIdempotent),
         hook("failed", P.RunFailed)], callbacks)
    engine = te.GraphEngine.compile({**chain(node_type(Writer)), "channels": {"out": {"default": 0}}},
                                    te.NodeContext())
    engine.set_hook_runtime(runtime)
    with pytest.raises(t.HookBoundaryBlocked, match="ValueError: not publishing this") as blocked:
        engine.run(te.RunConfig("h2"))
    assert "Hook gate blocked phase BeforeTerminalPublication" in str(blocked.value)
    assert [(event_type, data["error"][:24]) for event_type, data in calls] == \
        [("run.failed", "Hook gate blocked phase ")]
    statuses = [(r["status"], r["status_code"], r["success"]) for r in testing.hook_journal(runtime)]
    assert statuses == [("Failed", 4, False), ("Succeeded", 3, True)]


def test_a_continue_hook_that_raises_does_not_stop_the_run(node_type, chain, testing):
    def broken(*args):
        raise RuntimeError("observer down")

    runtime = t.create_hook_runtime(
        [hook("watch", P.MessageAdmitted, "watch", failure_mode=t.HookFailureMode.Continue)], {"watch": broken})
    engine = te.GraphEngine.compile({**chain(node_type(Writer)), "channels": {"out": {"default": 0}}},
                                    te.NodeContext())
    engine.set_hook_runtime(runtime)
    assert engine.run(te.RunConfig("h3")).execution_trace
    assert {r["status"] for r in testing.hook_journal(runtime)} == {"Failed"}


def test_tool_calls_fire_before_and_after_hooks(recorded):
    calls, callbacks = recorded
    runtime = t.create_hook_runtime([hook("before", P.BeforeToolExecution), hook("after", P.AfterToolExecution)],
                                    callbacks)
    ctx = te.NodeContext()
    ctx._pytools = [Echo()]
    definition = {
        "channels": {"messages": {"reducer": "append", "default": []}},
        "nodes": {"tools": {"type": "tool_dispatch"}},
        "edges": [{"from": te.START_NODE, "to": "tools"}, {"from": "tools", "to": te.END_NODE}],
    }
    engine = te.GraphEngine.compile(definition, ctx)
    engine.set_hook_runtime(runtime)
    messages = [{"role": "user", "content": "go"},
                {"role": "assistant", "content": "", "tool_calls": [
                    {"id": "c1", "name": "echo", "arguments": json.dumps({"x": 1})}]}]
    engine.run(te.RunConfig("h4", input={"messages": messages}))
    assert [(event_type, data["tool"], data["call_id"], data["arguments"]) for event_type, data in calls] == [
        ("tool.before", "echo", "c1", {"x": 1}), ("tool.after", "echo", "c1", {"x": 1})]
    assert calls[1][1]["result"] == '{"x": 1}'


def test_a_blocked_tool_hook_stops_the_run_before_the_tool_runs():
    ran = []

    class Counted(te.Tool):
        def __init__(self):
            super().__init__("counted")

        def execute(self, args):
            ran.append(args)
            return "done"

    def refuse(*args):
        raise PermissionError("tool not allowed")

    runtime = t.create_hook_runtime([hook("guard", P.BeforeToolExecution, "guard")], {"guard": refuse})
    ctx = te.NodeContext()
    ctx._pytools = [Counted()]
    definition = {
        "channels": {"messages": {"reducer": "append", "default": []}},
        "nodes": {"tools": {"type": "tool_dispatch"}},
        "edges": [{"from": te.START_NODE, "to": "tools"}, {"from": "tools", "to": te.END_NODE}],
    }
    engine = te.GraphEngine.compile(definition, ctx)
    engine.set_hook_runtime(runtime)
    messages = [{"role": "assistant", "content": "", "tool_calls": [{"id": "c1", "name": "counted", "arguments": "{}"}]}]
    with pytest.raises(t.HookBoundaryBlocked, match="PermissionError: tool not allowed"):
        engine.run(te.RunConfig("h5", input={"messages": messages}))
    assert ran == []


class CancelsItself(te.GraphNode):
    def run(self, input):
        input.ctx.cancel_token.cancel()
        return [te.ChannelWrite("out", 1)]


class Fails(te.GraphNode):
    def run(self, input):
        raise KeyError("boom")


@pytest.mark.parametrize("node, event_type, error", [
    (CancelsItself, "run.cancelled", RuntimeError),
    (Fails, "run.failed", KeyError),
])
def test_failed_and_cancelled_runs_fire_their_phase(node_type, chain, recorded, node, event_type, error):
    calls, callbacks = recorded
    # A fail-closed hook of the run's ending cannot replace the run's own failure.
    callbacks["broken"] = lambda *args: 1 / 0
    runtime = t.create_hook_runtime([hook("failed", P.RunFailed), hook("cancelled", P.RunCancelled),
                                     hook("broken", P.RunFailed, "broken", priority=1),
                                     hook("broken2", P.RunCancelled, "broken", priority=1)],
                                    callbacks)
    engine = te.GraphEngine.compile({**chain(node_type(node)), "channels": {"out": {"default": 0}}}, te.NodeContext())
    engine.set_hook_runtime(runtime)
    with pytest.raises(error):
        engine.run(te.RunConfig("h6"))
    assert [event_type for event_type, _ in calls] == [event_type]
    assert calls[0][1]["thread_id"] == "h6" and calls[0][1]["error"]
