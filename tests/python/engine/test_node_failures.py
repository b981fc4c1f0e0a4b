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
        (lambda: "abc", "run(input) result list must contain ChannelWrite / Send / Command instances; got <class 'str'>"),
        (lambda: {"k": 1}, "run(input) result list must contain ChannelWrite / Send / Command instances; got <class 'str'>"),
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
