"""How runs end: a cancel during a node's retry back-off is a cancellation, a
cancel stops the step in progress (no task starts and no event is delivered
after it), and the node cache keeps no execution-scoped entry past its run."""
import asyncio
import threading

import pytest

import tarvello_engine as te


class FailAlways(te.GraphNode):
    attempts = 0

    def run(self, input):
        FailAlways.attempts += 1
        raise ValueError(f"fail {FailAlways.attempts}")


def test_cancel_during_retry_back_off_raises_the_cancellation(node_type, chain):
    engine = te.GraphEngine.compile(chain(node_type(FailAlways)), te.NodeContext())
    policy = te.RetryPolicy()
    policy.max_retries = 3
    policy.initial_delay_ms = 5000
    policy.max_delay_ms = 5000
    policy.jitter_pct = 0
    engine.set_retry_policy(policy)
    config = te.RunConfig("t")
    config.cancel_token = te.CancelToken()
    FailAlways.attempts = 0
    threading.Timer(0.2, config.cancel_token.cancel).start()
    with pytest.raises(RuntimeError, match=r"^tarvello: run cancelled — during the retry back-off of node 'n0' "
                                           r"\(its last error: .*fail 1") as caught:
        engine.run(config)
    assert not isinstance(caught.value, ValueError)
    assert FailAlways.attempts == 1


class Fans(te.GraphNode):
    def run(self, input):
        return [te.Send("task", {"item": i}) for i in range(6)]


class CancelsOnSecond(te.GraphNode):
    """The second task to run cancels the run, then marks the cancel as seen."""

    def __init__(self, name, token, started, cancelled):
        super().__init__(name)
        self.token, self.started, self.cancelled = token, started, cancelled

    def run(self, input):
        self.started.append(input.state.get("item"))
        if len(self.started) == 2:
            self.token.cancel()
            self.cancelled.set()
        return [te.ChannelWrite("done", [input.state.get("item")])]


@pytest.mark.parametrize("how", ["run", "run_stream", "run_stream_async"])
def test_a_cancel_stops_the_step_in_progress(node_type, how):
    config = te.RunConfig("t")
    config.cancel_token = te.CancelToken()
    started, cancelled, late_events = [], threading.Event(), []
    definition = {
        "channels": {"done": {"reducer": "append", "default": []}},
        "nodes": {"fan": {"type": node_type(Fans)},
                  "task": {"type": node_type(CancelsOnSecond, config.cancel_token, started, cancelled)}},
        "edges": [{"from": te.START_NODE, "to": "fan"}, {"from": "task", "to": te.END_NODE}],
    }
    engine = te.GraphEngine.compile(definition, te.NodeContext())

    def callback(event):
        if cancelled.is_set():
            late_events.append(event.type)

    with pytest.raises(RuntimeError, match="run cancelled"):
        if how == "run":
            engine.run(config)
        elif how == "run_stream":
            engine.run_stream(config, callback)
        else:
            async def stream():
                await engine.run_stream_async(config, callback)

            # A loop of the test's own: the thread's current loop stays as it is.
            loop = asyncio.new_event_loop()
            try:
                loop.run_until_complete(stream())
            finally:
                loop.close()
    # One worker runs the six tasks one after another: the two before the
    # cancel, and none after it.
    assert started == [0, 1]
    assert late_events == []


class Pure(te.GraphNode):
    def run(self, input):
        return [te.ChannelWrite("out", 1)]


@pytest.mark.parametrize("scope, size", [(te.CacheScope.Execution, 0), (te.CacheScope.Reusable, 1)])
def test_execution_scoped_cache_entries_end_with_their_run(node_type, chain, scope, size):
    engine = te.GraphEngine.compile(chain(node_type(Pure)), te.NodeContext())
    engine.set_node_cache_enabled("n0", True, scope)
    for i in range(50):
        engine.run(te.RunConfig(f"t{i}"))
    assert engine.node_cache_stats()["size"] == size
