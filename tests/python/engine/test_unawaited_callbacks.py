"""A Python callback the engine calls without awaiting its result (a hook, a reducer, a condition, a tool gate, a
stream callback, a node's run, a tool's execute) and that returns a coroutine has not run: that is a failure of
the callback, named, never a success. Its coroutine is closed, so no "never awaited" warning escapes, and what
guards a tool keeps guarding it."""
import gc
import json
import warnings

import pytest

import tarvello_engine as te
from tarvello_engine import _tarvello as t

MESSAGES = {"messages": {"reducer": "append", "default": []}}


class Model(te.GraphNode):
    """Stands in for a model: asks for the tool "transfer"."""

    def run(self, input):
        call = {"id": "1", "name": "transfer", "arguments": json.dumps({"amount": 5})}
        return [te.ChannelWrite("messages", [{"role": "assistant", "content": "", "tool_calls": [call]}])]


class Transfer(te.Tool):
    def __init__(self):
        super().__init__("transfer")
        self.calls = []

    def execute(self, args):
        self.calls.append(args)
        return "done"


def agent(node_type):
    """model -> tools -> END, with the tool "transfer"; returns (engine, tool)."""
    tool = Transfer()
    ctx = te.NodeContext()
    ctx._pytools = [tool]
    definition = {"channels": MESSAGES,
                  "nodes": {"model": {"type": node_type(Model)}, "tools": {"type": "tool_dispatch"}},
                  "edges": [{"from": te.START_NODE, "to": "model"}, {"from": "model", "to": "tools"},
                            {"from": "tools", "to": te.END_NODE}]}
    return te.GraphEngine.compile(definition, ctx), tool


def tool_hook(callback, failure_mode):
    d = t.HookDefinitionData()
    d.definition_id = d.target_id = "guard"
    d.phase = t.HookPhase.BeforeToolExecution
    d.idempotency = t.HookIdempotency.NonIdempotent
    d.failure_mode = failure_mode
    return t.create_hook_runtime([t.HookDefinition.create(d)], {"guard": callback})


async def guard(input, event_type, data):
    raise PermissionError("no transfers today")


def unawaited_warnings(seen):
    return [str(w.message) for w in seen if "never awaited" in str(w.message)]


@pytest.fixture
def no_unawaited_coroutine():
    """Fails the test when a coroutine is left for Python to warn about (collected, never awaited)."""
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        yield
        gc.collect()
    assert not unawaited_warnings(seen)


def test_an_async_fail_closed_hook_blocks_and_the_tool_does_not_run(node_type, testing, no_unawaited_coroutine):
    engine, tool = agent(node_type)
    hooks = tool_hook(guard, t.HookFailureMode.FailClosed)
    engine.set_hook_runtime(hooks)
    with pytest.raises(t.HookBoundaryBlocked, match="blocked phase BeforeToolExecution: TypeError: guard returned a "
                                                    "coroutine, which nothing awaits here: none of its body ran"):
        engine.run(te.RunConfig("t"))
    assert tool.calls == []
    (receipt,) = testing.hook_journal(hooks)
    assert (receipt["status"], receipt["success"]) == ("Failed", False)


def test_an_async_fail_open_hook_fails_and_the_run_goes_on(node_type, testing, no_unawaited_coroutine):
    engine, tool = agent(node_type)
    hooks = tool_hook(guard, t.HookFailureMode.Continue)
    engine.set_hook_runtime(hooks)
    assert engine.run(te.RunConfig("t")).status == te.RunStatus.Completed
    # Its policy lets the tool run; the hook's failure is journaled as one, not as a success.
    assert tool.calls == [{"amount": 5}]
    (receipt,) = testing.hook_journal(hooks)
    assert (receipt["status"], receipt["success"]) == ("Failed", False)
    assert receipt["error"].startswith("TypeError: guard returned a coroutine")


class Write(te.GraphNode):
    def run(self, input):
        return [te.ChannelWrite("n", 1)]


def one_node(registry, **graph):
    registry.register_type("write", lambda name, config, ctx: Write(name))
    definition = {"channels": {"n": {"reducer": graph.pop("reducer", "overwrite")}}, "nodes": {"a": {"type": "write"}},
                  "edges": [{"from": te.START_NODE, "to": "a"}], **graph}
    if "conditional_edges" not in graph:
        definition["edges"].append({"from": "a", "to": te.END_NODE})
    return te.GraphEngine.compile(definition, te.NodeContext(), registry=registry)


def test_an_async_reducer_fails_its_step(no_unawaited_coroutine):
    async def merge(current, incoming):
        return (current or 0) + incoming

    registry = te.GraphRegistry()
    registry.register_reducer("merge", merge)
    engine = one_node(registry, reducer="merge")
    with pytest.raises(TypeError, match="^reducer 'merge' of channel 'n' returned a coroutine; a reducer must be a "
                                        "plain function"):
        engine.run(te.RunConfig("t"))


@pytest.mark.parametrize("streaming", ["run_stream", "run_stream_async"])
def test_an_async_stream_callback_fails_as_a_raising_one_does(node_type, capfd, streaming, no_unawaited_coroutine):
    seen = []

    async def callback(event):
        seen.append(event)

    engine, tool = agent(node_type)
    if streaming == "run_stream":
        result = engine.run_stream(te.RunConfig("t", stream_mode=te.StreamMode.EVENTS), callback)
    else:
        import asyncio

        failures = []

        async def main():
            asyncio.get_running_loop().set_exception_handler(lambda loop, context: failures.append(context))
            return await engine.run_stream_async(te.RunConfig("t", stream_mode=te.StreamMode.EVENTS), callback)

        result = asyncio.run(main())
        assert failures and all("returned a coroutine" in str(f["exception"]) for f in failures)
    # Reported, the run goes on (documented for a callback that raises); the callback's body never ran.
    assert result.status == te.RunStatus.Completed and tool.calls == [{"amount": 5}] and seen == []
    if streaming == "run_stream":
        assert "TypeError: test_an_async_stream_callback_fails_as_a_raising_one_does.<locals>.callback returned a " \
               "coroutine" in capfd.readouterr().err


def test_an_async_condition_and_gate_are_refused_by_the_same_rule(node_type, no_unawaited_coroutine):
    async def route(state):
        return "end"

    registry = te.GraphRegistry()
    registry.register_condition("route", route)
    engine = one_node(registry, conditional_edges=[{"from": "a", "condition": "route",
                                                    "routes": {"end": te.END_NODE}}])
    with pytest.raises(TypeError, match="^condition 'route' returned a coroutine; a condition must be a plain "
                                        "function"):
        engine.run(te.RunConfig("t"))

    async def gate(call, gctx):
        return te.ToolDecision.allow()

    engine, tool = agent(node_type)
    engine.set_tool_gate(gate)
    with pytest.raises(TypeError, match="the tool gate .*gate returned a coroutine; a gate must be a plain function"):
        engine.run(te.RunConfig("t"))
    assert tool.calls == []


def test_a_python_checkpoint_store_whose_save_is_async_saves_nothing_and_says_so(node_type, no_unawaited_coroutine):
    class Store(te.CheckpointStore):
        async def save(self, checkpoint):
            raise AssertionError("never runs")

        def load_latest(self, thread_id):
            return None

        def load_by_id(self, checkpoint_id):
            return None

        def list(self, thread_id, limit):
            return []

        def delete_thread(self, thread_id):
            pass

    engine = te.GraphEngine.compile(
        {"channels": MESSAGES, "nodes": {"model": {"type": node_type(Model)}},
         "edges": [{"from": te.START_NODE, "to": "model"}, {"from": "model", "to": te.END_NODE}]},
        te.NodeContext(), Store())
    # A run whose checkpoints were never saved does not pass for one that saved them.
    with pytest.raises(TypeError, match="Store.save returned a coroutine, which nothing awaits here"):
        engine.run(te.RunConfig("t"))
