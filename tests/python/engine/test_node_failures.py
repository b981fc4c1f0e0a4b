"""What a Python node's failures, interrupts and odd results become."""
import pytest

import tarvello_engine as te


class Fails(te.GraphNode):
    calls = 0

    def run(self, input):
        Fails.calls += 1
        raise ValueError("bad")


class Returns(te.GraphNode):
    def __init__(self, name, make):
        super().__init__(name)
        self.make = make

    def run(self, input):
        return self.make()


class _Write(te.ChannelWrite):
    pass


class _Writes(tuple):
    pass


def compile_returning(node_type, chain, make):
    return te.GraphEngine.compile(chain(node_type(Returns, make)), te.NodeContext())


@pytest.mark.parametrize("retries", [0, 2])
def test_node_error_arrives_as_itself_with_node_name_and_attempts(node_type, chain, retries):
    engine = te.GraphEngine.compile(chain(node_type(Fails)), te.NodeContext())
    policy = te.RetryPolicy()
    policy.max_retries = retries
    policy.initial_delay_ms = 1
    engine.set_node_retry_policy("n0", policy)
    Fails.calls = 0
    with pytest.raises(ValueError, match="bad") as info:
        engine.run(te.RunConfig("f1"))
    assert info.value.node_name == "n0"
    assert info.value.attempts == retries + 1 == Fails.calls
    assert any(frame.name == "run" for frame in info.traceback)  # the node's own frame is kept


def test_existing_attributes_are_never_overwritten(node_type, chain):
    class Tagged(Exception):
        node_name = "mine"

    def raise_tagged():
        raise Tagged()

    engine = compile_returning(node_type, chain, raise_tagged)
    with pytest.raises(Tagged) as info:
        engine.run(te.RunConfig("f2"))
    assert info.value.node_name == "mine"
    assert info.value._tarvello_node_name == "n0"
    assert info.value.attempts == 1


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: 42, "run(input) must return an iterable of ChannelWrite, a NodeResult, a Command, a Send, or None; "
                     "got <class 'int'>"),
        (lambda: "abc", "run(input) returned a str, which is not a state update; return a list of ChannelWrite"),
        (lambda: b"abc", "run(input) returned a bytes, which is not a state update"),
        (lambda: {"k": 1}, "run(input) returned a dict, which is not a state update"),
        (lambda: [te.NodeResult()], "result list must contain ChannelWrite / Send / Command instances; got "
                                    "<class 'tarvello_engine._tarvello.NodeResult'>"),
        (lambda: [te.Command(te.END_NODE), te.ChannelWrite("out", 1), te.Command(te.END_NODE)],
         "run(input) returned multiple Command instances; only one is allowed per node."),
    ],
)
def test_bad_return_types(node_type, chain, make, message):
    engine = compile_returning(node_type, chain, make)
    with pytest.raises(TypeError) as info:
        engine.run(te.RunConfig("f3"))
    assert message in str(info.value)
    assert info.value.node_name == "n0"


@pytest.mark.parametrize(
    "make, out",
    [
        (lambda: None, None),
        (lambda: [], None),
        (lambda: "", None),
        (lambda: {}, None),
        (lambda: (x for x in [te.ChannelWrite("out", 1)]), 1),
        (lambda: (te.ChannelWrite("out", 2),), 2),
        (lambda: te.ChannelWrite("out", 3), 3),
        (lambda: te.NodeResult([te.ChannelWrite("out", 4)]), 4),
        (lambda: [te.Command(te.END_NODE), te.ChannelWrite("out", 5)], 5),
        (lambda: _Write("out", 6), 6),
        (lambda: [_Write("out", 7)], 7),
        (lambda: _Writes([te.ChannelWrite("out", 8)]), 8),
    ],
)
def test_result_shapes(node_type, chain, channel, make, out):
    engine = te.GraphEngine.compile(
        {**chain(node_type(Returns, make)), "channels": {"out": {}}}, te.NodeContext()
    )
    assert channel(engine.run(te.RunConfig("f4")).output, "out") == out


@pytest.mark.parametrize(
    "raise_it, reason, value",
    [
        (lambda: te.NodeInterrupt(), "", None),
        (lambda: te.NodeInterrupt(42, {"a": [1]}), "42", {"a": [1]}),
    ],
)
def test_interrupt_reason_and_value(node_type, chain, raise_it, reason, value):
    def make():
        raise raise_it()

    engine = te.GraphEngine.compile(chain(node_type(Returns, make)), te.NodeContext(), te.InMemoryCheckpointStore())
    result = engine.run(te.RunConfig("f5"))
    assert result.interrupted
    assert result.interrupt_value == value


def test_interrupt_raised_inside_a_result_generator(node_type, chain):
    def make():
        yield te.ChannelWrite("out", 1)
        raise te.NodeInterrupt("later", "v")

    engine = te.GraphEngine.compile(chain(node_type(Returns, make)), te.NodeContext(), te.InMemoryCheckpointStore())
    result = engine.run(te.RunConfig("f6"))
    assert result.interrupted and result.interrupt_value == "v"


def test_factory_returning_none_fails_when_the_node_runs(unique, chain):
    name = unique("nothing")
    te.NodeFactory.register_type(name, lambda *args: None)
    engine = te.GraphEngine.compile(chain(name), te.NodeContext())  # accepted here
    with pytest.raises(AttributeError):
        engine.run(te.RunConfig("f7"))


def test_view_kept_after_run_raises(node_type, chain):
    kept = []

    class Keeper(te.GraphNode):
        def run(self, input):
            kept.append(input.state)
            return None

    engine = te.GraphEngine.compile(chain(node_type(Keeper)), te.NodeContext())
    engine.run(te.RunConfig("f8"))
    with pytest.raises(RuntimeError, match="only valid during the call"):
        kept[0].get("out")


# --- mistakes a new user makes: each message names the node (or type, or
# condition) and says what to do instead -------------------------------------------


class Plain(te.GraphNode):
    def run(self, input):
        return None


class AsyncRun(te.GraphNode):
    async def run(self, input):
        return [te.ChannelWrite("out", 1)]


class PyTool(te.Tool):
    def execute(self, args):
        return "ok"


def _graph(node_type="plain", condition=None):
    graph = {"nodes": {"n0": {"type": node_type}}, "channels": {"out": {}},
             "edges": [{"from": te.START_NODE, "to": "n0"}]}
    if condition is None:
        graph["edges"].append({"from": "n0", "to": te.END_NODE})
    else:
        graph["conditional_edges"] = [{"from": "n0", "condition": condition, "routes": {"done": te.END_NODE}}]
    return graph


def _process_wide(factory, condition=None):
    name = f"mistake_{next(_mistakes)}"
    te.NodeFactory.register_type(name, factory)
    if condition is not None:
        te.ConditionRegistry.register_condition(name, condition)
        return te.GraphEngine.compile(_graph(name, name), te.NodeContext()).run(te.RunConfig("m"))
    return te.GraphEngine.compile(_graph(name), te.NodeContext()).run(te.RunConfig("m"))


def _scoped(factory, condition=None):
    registry = te.GraphRegistry()
    registry.register_type("plain", factory)
    if condition is not None:
        registry.register_condition("route", condition)
    graph = _graph("plain", None if condition is None else "route")
    return te.GraphEngine.compile(graph, te.NodeContext(), registry=registry).run(te.RunConfig("m"))


_mistakes = iter(range(1_000_000))
TYPE = "node type '[^']+': "


@pytest.mark.parametrize(
    "make, error, pattern",
    [
        pytest.param(lambda: _process_wide(lambda n, c, x: Returns(n, lambda: {"out": 1})), TypeError,
                     "^node 'n0': run\\(input\\) returned a dict, which is not a state update; return a list of "
                     "ChannelWrite", id="run returns a dict"),
        pytest.param(lambda: _process_wide(lambda n, c, x: AsyncRun(n)), TypeError,
                     "^node 'n0': run\\(input\\) returned a coroutine; run must be synchronous \\(def run, not "
                     "async def run\\)$", id="async def run"),
        pytest.param(lambda: _process_wide(Plain), TypeError,
                     f"^{TYPE}register_type got the class Plain itself, but the factory is called as factory\\(name, "
                     "config, ctx\\) and must return the node; register a function such as lambda name, config, ctx: "
                     "Plain\\(name\\) \\(__init__\\(\\) takes", id="register_type(cls)"),
        pytest.param(lambda: _scoped(Plain), TypeError,
                     "^node type 'plain': register_type got the class Plain itself", id="GraphRegistry(cls)"),
        pytest.param(lambda: _process_wide(lambda name: Plain(name)), TypeError,
                     f"^{TYPE}the factory is called as factory\\(name, config, ctx\\) and must return the node, but "
                     "<lambda> does not take those three arguments", id="factory arity"),
        pytest.param(lambda: te.NodeContext(tools=[PyTool("t")]), TypeError,
                     "^NodeContext\\(tools=...\\) takes native tools only \\(such as MCP tools\\), not PyTool: "
                     "Python tools go in ctx._pytools", id="NodeContext(tools=[python tool])"),
        pytest.param(lambda: _process_wide(lambda n, c, x: Plain(n), lambda state: 1), RuntimeError,
                     "^condition 'mistake_\\d+' returned int; a condition must return str, the key of one of its "
                     "edge's routes$", id="condition returns int"),
        pytest.param(lambda: _scoped(lambda n, c, x: Plain(n), lambda state: None), RuntimeError,
                     "^condition 'route' returned None; a condition must return str", id="scoped condition None"),
    ],
)
def test_mistakes_name_the_node_or_type_and_the_fix(make, error, pattern):
    import warnings

    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        with pytest.raises(error, match=pattern) as info:
            make()
    text = str(info.value)
    assert not any(banned in text for banned in ("pybind11", "C++ type", "Unable to cast", "incompatible"))
    assert not seen, [str(w.message) for w in seen]  # an async def run's coroutine is closed, not left to warn


def test_a_type_error_inside_a_factory_passes_unchanged():
    def factory(name, config, ctx):
        raise TypeError("the factory's own")

    with pytest.raises(TypeError) as info:
        _process_wide(factory)
    assert str(info.value) == "the factory's own"


def test_the_refused_factory_call_is_kept_as_the_cause():
    with pytest.raises(TypeError) as info:
        _process_wide(Plain)
    assert isinstance(info.value.__cause__, TypeError) and "positional argument" in str(info.value.__cause__)
