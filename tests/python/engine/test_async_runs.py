"""Awaitable runs under asyncio: results and failures on the loop, overlapping
runs, cancellation, event delivery, closed loops."""
import asyncio
import threading

import pytest

import tarvello_engine as te

# Awaitable runs are tried once in a child interpreter first.
pytestmark = pytest.mark.usefixtures("needs_awaitable_runs")


class Writer(te.GraphNode):
    def run(self, input):
        return [te.ChannelWrite("out", input.state.get("x"))]


class Fails(te.GraphNode):
    raised = []

    def run(self, input):
        error = ValueError("async bad")
        Fails.raised.append(error)
        raise error


class Meets(te.GraphNode):
    def __init__(self, name, barrier):
        super().__init__(name)
        self.barrier = barrier

    def run(self, input):
        self.barrier.wait(timeout=30)  # all runs' nodes at once, or none
        return [te.ChannelWrite("out", input.state.get("x"))]


class Gate(te.GraphNode):
    """Blocks until released; reports when it has started and when it has ended."""

    def __init__(self, name, gate):
        super().__init__(name)
        self.gate = gate

    def run(self, input):
        self.gate["started"].set()
        assert self.gate["release"].wait(timeout=30)
        answer = input.ctx.resume_value
        if self.gate.get("interrupt") and answer is None:
            raise te.NodeInterrupt("ask", "?")
        self.gate["ended"].set()
        return [te.ChannelWrite("out", answer or "done")]


def new_gate(interrupt=False):
    return {"started": threading.Event(), "release": threading.Event(), "ended": threading.Event(),
            "interrupt": interrupt}


async def wait_for(event):
    for _ in range(3000):
        if event.is_set():
            return
        await asyncio.sleep(0.01)
    raise AssertionError("timed out")


@pytest.mark.asyncio
async def test_result_is_delivered(node_type, chain, channel):
    engine = te.GraphEngine.compile(chain(node_type(Writer)), te.NodeContext())
    config = te.RunConfig("a1", input={"x": 5})
    result = await engine.run_async(config)
    assert channel(result.output, "out") == 5
    assert config.cancel_token is None  # the token went into the call's own copy


@pytest.mark.asyncio
async def test_node_exception_arrives_as_itself(node_type, chain):
    engine = te.GraphEngine.compile(chain(node_type(Fails)), te.NodeContext())
    Fails.raised.clear()
    with pytest.raises(ValueError, match="async bad") as info:
        await engine.run_async(te.RunConfig("a2"))
    assert info.value is Fails.raised[-1]
    assert info.value.node_name == "n0" and info.value.attempts == 1
    assert any(frame.name == "run" for frame in info.traceback)


@pytest.mark.asyncio
async def test_fifty_runs_overlap(unique, chain, channel):
    barrier = threading.Barrier(50)
    kind = unique("meets")
    te.NodeFactory.register_type(kind, lambda name, config, ctx: Meets(name, barrier))
    engine = te.GraphEngine.compile(chain(kind), te.NodeContext())
    results = await asyncio.gather(*(engine.run_async(te.RunConfig(f"g{i}", input={"x": i})) for i in range(50)))
    assert [channel(r.output, "out") for r in results] == list(range(50))


@pytest.mark.asyncio
async def test_cancelling_run_async_cancels_the_token(node_type, chain, loop_errors):
    reported = loop_errors()
    gate = new_gate()
    engine = te.GraphEngine.compile(chain(node_type(Gate, gate), node_type(Writer)), te.NodeContext())
    token = te.CancelToken()
    config = te.RunConfig("c1")
    config.cancel_token = token
    future = engine.run_async(config)
    await wait_for(gate["started"])
    # The run is stopped by the time cancel() returns, not a loop iteration
    # later: by then it could have saved a step.
    assert future.cancel()
    assert token.is_cancelled()
    gate["release"].set()
    await wait_for(gate["ended"])
    await asyncio.sleep(0.2)  # the run's late outcome meets a cancelled future
    assert future.cancelled()
    assert reported == []  # no InvalidStateError


@pytest.mark.asyncio
async def test_cancelling_resume_async_stops_the_answer_and_gives_the_pause_back(node_type, chain, channel,
                                                                                 loop_errors):
    # As for run_async: a caller told the answer was cancelled does not find
    # it saved afterwards; the pause waits for an answer again.
    reported = loop_errors()
    gate = new_gate(interrupt=True)
    gate["release"].set()
    engine = te.GraphEngine.compile(chain(node_type(Gate, gate)), te.NodeContext(), te.InMemoryCheckpointStore())
    assert (await engine.run_async(te.RunConfig("r1"))).interrupted
    gate["release"].clear()
    gate["started"].clear()
    future = engine.resume_async("r1", "yes")
    await wait_for(gate["started"])
    future.cancel()
    gate["release"].set()
    await wait_for(gate["ended"])
    # The answer made at once waits for the cancelled one to wind up.
    result = await engine.resume_async("r1", "again")
    assert not result.interrupted and channel(engine.get_state("r1"), "out") == "again"
    assert reported == []


@pytest.mark.asyncio
async def test_stream_events_come_on_the_loop_thread_before_the_result(node_type, chain, loop_errors):
    reported = loop_errors()
    engine = te.GraphEngine.compile(chain(node_type(Writer), node_type(Writer)), te.NodeContext())
    seen = []
    future = None

    def callback(event):
        seen.append((event.type, threading.get_ident(), future.done()))
        if len(seen) == 1:
            raise RuntimeError("callback broke")  # reported by the loop; the run goes on

    future = engine.run_stream_async(te.RunConfig("e1", input={"x": 1}), callback)
    result = await future
    assert not result.interrupted
    assert len(seen) >= 4
    assert {ident for _, ident, _ in seen} == {threading.get_ident()}
    assert not any(done for _, _, done in seen)
    assert [str(c.get("exception")) for c in reported] == ["callback broke"]


class Counter(te.GraphNode):
    def run(self, input):
        return [te.ChannelWrite("n", (input.state.get("n") or 0) + 1)]


@pytest.mark.parametrize("stop", [KeyboardInterrupt, lambda: SystemExit(3)], ids=["ctrl_c", "sys_exit"])
def test_ctrl_c_or_sys_exit_in_a_stream_callback_stops_the_run_and_reaches_the_caller(node_type, chain, stop):
    # As in any loop callback, the loop raises it to whoever runs the loop.
    counter = node_type(Counter)
    engine = te.GraphEngine.compile(chain(*[counter] * 200), te.NodeContext())
    raised, seen, runs = stop(), [], []
    config = te.RunConfig("stop", input={"n": 0})
    config.cancel_token = te.CancelToken()

    def callback(event):
        seen.append(event)
        raise raised

    async def main():
        runs.append(engine.run_stream_async(config, callback))
        await runs[0]

    loop = asyncio.new_event_loop()
    try:
        main_task = loop.create_task(main())
        with pytest.raises(type(raised)) as caught:
            loop.run_until_complete(main_task)
        main_task.cancel()
        loop.run_until_complete(asyncio.gather(main_task, return_exceptions=True))
    finally:
        loop.close()
    assert caught.value is raised
    assert len(seen) == 1
    assert config.cancel_token.is_cancelled()  # the run was told to stop


@pytest.mark.asyncio
async def test_batched_stream_events_keep_the_order_of_a_blocking_stream(node_type, chain):
    kinds = [node_type(Writer) for _ in range(30)]
    engine = te.GraphEngine.compile(chain(*kinds), te.NodeContext())
    config = te.RunConfig("order", input={"x": 1})
    config.stream_mode = te.StreamMode.EVENTS | te.StreamMode.UPDATES | te.StreamMode.VALUES
    blocking = []
    engine.run_stream(config, lambda event: blocking.append((event.type, event.node_name, event.data)))
    streamed = []
    await engine.run_stream_async(config, lambda event: streamed.append((event.type, event.node_name, event.data)))
    assert len(streamed) > 90 and streamed == blocking


@pytest.mark.asyncio
async def test_entry_errors(node_type, chain):
    engine = te.GraphEngine.compile(chain(node_type(Writer)), te.NodeContext())
    with pytest.raises(TypeError):
        engine.run_stream_async(te.RunConfig("x"), None)


def test_run_async_needs_a_running_loop(node_type, chain):
    engine = te.GraphEngine.compile(chain(node_type(Writer)), te.NodeContext())
    with pytest.raises(RuntimeError):
        engine.run_async(te.RunConfig("x"))


def test_closed_loop_drops_outcome_and_events(node_type, chain):
    gate = new_gate()
    engine = te.GraphEngine.compile(chain(node_type(Gate, gate), node_type(Writer)), te.NodeContext())
    events = []
    loop = asyncio.new_event_loop()

    async def start():
        return engine.run_stream_async(te.RunConfig("closed"), events.append)

    future = loop.run_until_complete(start())
    assert gate["started"].wait(30)
    loop.run_until_complete(asyncio.sleep(0.05))
    delivered = len(events)
    loop.close()
    gate["release"].set()
    assert gate["ended"].wait(30)
    threading.Event().wait(0.3)  # the outcome reaches the closed loop and is dropped
    assert not future.done()
    assert len(events) == delivered
