"""Python tools under the built-in tool_dispatch node: AsyncTools of one assistant
message run at once on the tool pool, plain Tools inline on the engine thread."""
import json
import threading

import pytest

import tarvello_engine as te


class Meeting(te.AsyncTool):
    def __init__(self, name, barrier, seen):
        super().__init__(name, "meets the others")
        self.barrier, self.seen = barrier, seen

    def execute(self, args):
        self.seen[self.name] = threading.get_ident()
        self.barrier.wait(timeout=20)  # only passes when both calls are running at once
        return f"{self.name}:{args['x']}"


class Inline(te.Tool):
    def __init__(self, seen):
        super().__init__("inline")
        self.seen = seen

    def execute(self, args):
        self.seen["inline"] = threading.get_ident()
        return json.dumps(args)


class Broken(te.AsyncTool):
    def execute(self, args):
        raise ValueError("tool broke")


class ReturnsDict(te.AsyncTool):
    def execute(self, args):
        return {"not": "text"}


def call(call_id, name, **args):
    return {"id": call_id, "name": name, "arguments": json.dumps(args)}


def dispatch_graph(*calls):
    definition = {
        "channels": {"messages": {"reducer": "append", "default": []}},
        "nodes": {"tools": {"type": "tool_dispatch"}},
        "edges": [{"from": te.START_NODE, "to": "tools"}, {"from": "tools", "to": te.END_NODE}],
    }
    messages = [{"role": "user", "content": "go"}, {"role": "assistant", "content": "", "tool_calls": list(calls)}]
    return definition, te.RunConfig("tools", input={"messages": messages})


def test_async_tools_meet_on_the_pool_and_plain_tools_run_inline(channel):
    seen, barrier = {}, threading.Barrier(2)
    ctx = te.NodeContext()
    ctx._pytools = [Meeting("a", barrier, seen), Meeting("b", barrier, seen), Inline(seen)]
    definition, config = dispatch_graph(call("1", "a", x=1), call("2", "b", x=2), call("3", "inline", y=3))
    engine = te.GraphEngine.compile(definition, ctx)
    result = engine.run(config)
    tool_messages = [m for m in channel(result.output, "messages") if m["role"] == "tool"]
    assert [(m["tool_call_id"], m["content"]) for m in tool_messages] == [
        ("1", "a:1"), ("2", "b:2"), ("3", '{"y": 3}'),
    ]
    main = threading.get_ident()
    # A plain tool runs inline, on the run's own thread (on the main thread a
    # blocking run goes to a thread of its own while the caller waits for it).
    assert seen["inline"] not in (seen["a"], seen["b"])
    assert seen["a"] != main and seen["b"] != main and seen["a"] != seen["b"]


@pytest.mark.parametrize("tool, text", [(Broken("t"), "tool broke"), (ReturnsDict("t"), "tool 't' returned dict")])
def test_async_tool_failure_becomes_a_failed_tool_message(channel, tool, text):
    ctx = te.NodeContext()
    ctx._pytools = [tool]
    definition, config = dispatch_graph(call("1", "t"))
    engine = te.GraphEngine.compile(definition, ctx)
    if isinstance(tool, ReturnsDict):  # the developer is told too (test_tool_results.py has them all)
        with pytest.warns(RuntimeWarning, match=text):
            result = engine.run(config)
    else:
        result = engine.run(config)
    answer = channel(result.output, "messages")[-1]
    assert answer["role"] == "tool" and text in answer["content"]


@pytest.mark.parametrize("base", [te.Tool, te.AsyncTool])
def test_the_model_is_told_the_exception_never_its_traceback(channel, base):
    class Raises(base):
        def execute(self, args):
            raise LookupError("no such account")

    ctx = te.NodeContext()
    ctx._pytools = [Raises("t")]
    definition, config = dispatch_graph(call("1", "t"))
    answer = channel(te.GraphEngine.compile(definition, ctx).run(config).output, "messages")[-1]
    # No local file path or source line goes to the model's vendor.
    assert answer["content"] == "error: LookupError: no such account"
    assert answer["tool_status"] == "failed"


def test_tools_argument_shapes():
    assert te.NodeContext(tools=[]) is not None
    with pytest.raises(TypeError):
        te.NodeContext(tools="abc")
    ctx = te.NodeContext()
    ctx._pytools = (t for t in [Inline({})])  # any iterable, consumed once at compile
    definition, _ = dispatch_graph()
    te.GraphEngine.compile(definition, ctx)
    ctx._pytools = 42
    with pytest.raises(TypeError):
        te.GraphEngine.compile(definition, ctx)


def test_package_tool_is_not_the_native_one():
    assert te.Tool is not te._tarvello.__dict__.get("Tool")
    assert issubclass(te.AsyncTool, te.Tool)
    definition = te.Tool("t", "d", {"type": "object"}).get_definition()
    assert (definition.name, definition.description) == ("t", "d")


def test_native_and_python_tools_together(channel):
    import _tarvello_testing as t
    native = t.native_echo_tool("echo")
    assert isinstance(native, te._tarvello.Tool)
    seen = {}
    ctx = te.NodeContext(tools=[native])
    definition, config = dispatch_graph(call("1", "echo", v=1))
    result = te.GraphEngine.compile(definition, ctx).run(config)
    assert channel(result.output, "messages")[-1]["content"] == 'echo:{"v":1}'

    # In _pytools a native tool and Python tools mix, in order.
    ctx._pytools = [native, Inline(seen)]
    definition, config = dispatch_graph(call("1", "echo", v=2), call("2", "inline", w=3))
    result = te.GraphEngine.compile(definition, ctx).run(config)
    answers = [m["content"] for m in channel(result.output, "messages") if m["role"] == "tool"]
    assert answers == ['echo:{"v":2}', '{"w": 3}']


class Stops(te.Tool):
    def __init__(self, name, raised):
        super().__init__(name)
        self.raised = raised

    def execute(self, args):
        raise self.raised


class StopsOnThePool(te.AsyncTool):
    def __init__(self, name, raised):
        super().__init__(name)
        self.raised = raised

    def execute(self, args):
        raise self.raised


@pytest.mark.parametrize("kind", [Stops, StopsOnThePool], ids=["Tool", "AsyncTool"])
@pytest.mark.parametrize("stop", [KeyboardInterrupt, lambda: SystemExit(3)], ids=["ctrl_c", "sys_exit"])
def test_ctrl_c_or_sys_exit_in_a_tool_stops_the_run_and_reaches_the_caller(kind, stop):
    # No tool error for the model: the run ends and the caller gets the very exception.
    raised = stop()
    ctx = te.NodeContext()
    ctx._pytools = [kind("t", raised)]
    definition, config = dispatch_graph(call("1", "t"))
    with pytest.raises(type(raised)) as caught:
        te.GraphEngine.compile(definition, ctx).run(config)
    assert caught.value is raised


class Echo(te.Tool):
    def execute(self, args):
        return f"{self.name}:{args['q']}"


class RunsASubAgent:
    """Answers by running a graph of its own (a sub-agent), whose tool calls
    name this very tool and another one."""

    def build(self):
        ctx = te.NodeContext()
        ctx._pytools = [Echo("agent"), Echo("other")]
        definition, self.config = dispatch_graph(call("i1", "agent", q=1), call("i2", "other", q=2))
        self.engine = te.GraphEngine.compile(definition, ctx)

    def execute(self, args):
        value = self.engine.run(self.config).output["channels"]["messages"]
        messages = value["value"] if isinstance(value, dict) and "version" in value else value
        return json.dumps([m["content"] for m in messages[2:]])


class SubAgent(RunsASubAgent, te.Tool):
    def __init__(self):
        te.Tool.__init__(self, "agent")
        self.build()


class AsyncSubAgent(RunsASubAgent, te.AsyncTool):
    def __init__(self):
        te.AsyncTool.__init__(self, "agent")
        self.build()


@pytest.mark.timeout(120)
@pytest.mark.parametrize("kind", [SubAgent, AsyncSubAgent], ids=["Tool", "AsyncTool"])
def test_a_sub_run_never_waits_for_the_slot_of_the_call_it_runs_in(channel, kind):
    # Under the default keyed-exclusive policy the sub-run's call of "agent"
    # needs the slot the running "agent" call holds: it fails at once with a
    # clear error rather than wait for ever; "other" runs as usual.
    ctx = te.NodeContext()
    ctx._pytools = [kind()]
    definition, config = dispatch_graph(call("1", "agent"))
    engine = te.GraphEngine.compile(definition, ctx)
    for _ in range(10):
        answer = channel(engine.run(config).output, "messages")[-1]
        inner = json.loads(answer["content"])
        assert inner[1] == "other:2"
        assert inner[0].startswith("error: tool 'agent' cannot run here: its slot ('tool:agent') is held by a tool "
                                   "call that this run was started from")
