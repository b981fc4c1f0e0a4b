"""How runs end: a cancel during a node's retry back-off is a cancellation, a
cancel stops the step in progress (no task starts and no event is delivered
after it), the node cache keeps no execution-scoped entry past its run, and a
KeyboardInterrupt or SystemExit raised in a node stops the run and reaches the
caller as itself."""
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


class Stops(te.GraphNode):
    """Raises what Ctrl-C or sys.exit raise inside a node's own code."""

    def __init__(self, name, stop):
        super().__init__(name)
        self.stop = stop

    def run(self, input):
        raise self.stop()


class Records(te.GraphNode):
    def __init__(self, name, ran):
        super().__init__(name)
        self.ran = ran

    def run(self, input):
        self.ran.append(threading.get_ident())
        return []


@pytest.mark.parametrize("stop", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("how", ["run", "run_stream"])
def test_a_stop_raised_in_a_node_ends_the_run_and_reaches_the_caller_as_itself(node_type, stop, how):
    ran, events = [], []
    engine = te.GraphEngine.compile({
        "nodes": {"stops": {"type": node_type(Stops, stop)}, "after": {"type": node_type(Records, ran)}},
        "edges": [{"from": te.START_NODE, "to": "stops"}, {"from": te.START_NODE, "to": "after"},
                  {"from": "stops", "to": te.END_NODE}, {"from": "after", "to": te.END_NODE}]}, te.NodeContext())
    # One worker: the step's two tasks one after another, the stopping one first.
    engine.set_worker_count(1)
    config = te.RunConfig("t")
    config.cancel_token = te.CancelToken()
    with pytest.raises(stop) as caught:
        if how == "run":
            engine.run(config)
        else:
            engine.run_stream(config, events.append)
    assert type(caught.value) is stop
    # The run was cancelled: the step's other task never started, and the
    # caller's own token is left as it was.
    assert ran == []
    assert not config.cancel_token.is_cancelled()


@pytest.mark.parametrize("how", ["run", "run_stream"])
def test_a_blocking_run_on_the_main_thread_runs_its_python_nodes_there(node_type, chain, how):
    assert threading.current_thread() is threading.main_thread()
    ran = []
    engine = te.GraphEngine.compile(chain(node_type(Records, ran), node_type(Records, ran)), te.NodeContext())
    if how == "run":
        engine.run(te.RunConfig("t"))
    else:
        engine.run_stream(te.RunConfig("t"), lambda event: None)
    assert ran == [threading.get_ident()] * 2


class SlowChild(te.GraphNode):
    def run(self, input):
        import time

        time.sleep(0.2)
        return []


@pytest.mark.parametrize("stop", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("into", ["subgraph", "send"])
def test_a_stop_beside_a_subgraph_wins_over_the_cancellation_it_caused(node_type, stop, into):
    # The stop cancels the run; the subgraph beside it ends cancelled; the
    # caller gets the stop, not "run cancelled", whatever the task order.
    inner = {"nodes": {"slow": {"type": node_type(SlowChild)}, "after": {"type": node_type(SlowChild)}},
             "edges": [{"from": te.START_NODE, "to": "slow"}, {"from": "slow", "to": "after"},
                       {"from": "after", "to": te.END_NODE}]}
    sub = {"type": "subgraph", "config": {"definition": inner}}
    nodes = {"sub": sub, "stops": {"type": node_type(Stops, stop)}}
    edges = [{"from": "stops", "to": te.END_NODE}, {"from": "sub", "to": te.END_NODE}]
    if into == "subgraph":
        edges += [{"from": te.START_NODE, "to": "sub"}, {"from": te.START_NODE, "to": "stops"}]
    else:
        nodes["fan"] = {"type": node_type(SendsToSub)}
        edges += [{"from": te.START_NODE, "to": "fan"}]
    engine = te.GraphEngine.compile({"nodes": nodes, "edges": edges}, te.NodeContext())
    engine.set_worker_count(3)
    for _ in range(3):
        with pytest.raises(stop) as caught:
            engine.run(te.RunConfig("t"))
        assert type(caught.value) is stop


class SendsToSub(te.GraphNode):
    def run(self, input):
        return [te.Send("sub", {}), te.Send("stops", {})]


@pytest.mark.parametrize("how", ["run", "run_stream"])
def test_a_blocking_run_stays_on_its_callers_thread_past_a_fan_out(node_type, how):
    # The fan-out's step awaits its tasks; the run still goes on on the
    # caller's thread (the main thread here, where Ctrl-C is heard).
    assert threading.current_thread() is threading.main_thread()
    ran = []
    engine = te.GraphEngine.compile({
        "channels": {"done": {"reducer": "append", "default": []}},
        "nodes": {"fan": {"type": node_type(Fans)}, "task": {"type": node_type(Records, [])},
                  "after": {"type": node_type(Records, ran)}},
        "edges": [{"from": te.START_NODE, "to": "fan"}, {"from": "task", "to": "after"},
                  {"from": "after", "to": te.END_NODE}],
    }, te.NodeContext())
    engine.set_worker_count(2)
    if how == "run":
        engine.run(te.RunConfig("t"))
    else:
        engine.run_stream(te.RunConfig("t"), lambda event: None)
    assert ran == [threading.get_ident()]


@pytest.mark.parametrize("how", ["run", "run_stream"])
def test_a_run_driven_on_the_main_thread_hands_its_rest_over_at_a_native_node(node_type, how):
    # Past a fan-out the main thread drives the run itself; a subgraph, a
    # native node that may hold its thread, sends the rest of the run to one
    # pool thread, where it ends whole.
    inside, after = [], []
    inner = {"nodes": {"in": {"type": node_type(Records, inside)}},
             "edges": [{"from": te.START_NODE, "to": "in"}, {"from": "in", "to": te.END_NODE}]}
    engine = te.GraphEngine.compile({
        "channels": {"done": {"reducer": "append", "default": []}},
        "nodes": {"fan": {"type": node_type(Fans)}, "task": {"type": node_type(Records, [])},
                  "sub": {"type": "subgraph", "config": {"definition": inner}},
                  "after": {"type": node_type(Records, after)}},
        "edges": [{"from": te.START_NODE, "to": "fan"}, {"from": "task", "to": "sub"}, {"from": "sub", "to": "after"},
                  {"from": "after", "to": te.END_NODE}],
    }, te.NodeContext())
    engine.set_worker_count(2)
    for _ in range(3):
        inside.clear(), after.clear()
        if how == "run":
            result = engine.run(te.RunConfig("t"))
        else:
            result = engine.run_stream(te.RunConfig("t"), lambda event: None)
        assert result.status == te.RunStatus.Completed
        assert len(inside) == 1 and after == inside and inside[0] != threading.get_ident()


@pytest.mark.parametrize("kind", ["memory", "sqlite", "postgres", "python"])
def test_a_blocking_run_takes_one_path_whatever_the_store(node_type, chain, kind, tmp_path):
    # A save to a durable store is awaited in place: the run, fresh or a
    # branch from an earlier checkpoint, runs every node on the caller's
    # thread on every store.
    import sys
    from pathlib import Path

    sys.path.insert(0, str(Path(__file__).resolve().parent))
    from _checkpoint_db import fresh, open_store

    ran = []
    engine = te.GraphEngine.compile(chain(node_type(Records, ran), node_type(Records, ran)), te.NodeContext(),
                                    open_store(kind, tmp_path))
    thread = fresh("one-path")
    engine.run(te.RunConfig(thread))
    assert ran == [threading.get_ident()] * 2
    after_first = next(c for c in engine.get_state_history(thread) if c.next_nodes == ["n1"])
    ran.clear()
    engine.resume_from(te.RunConfig(thread), after_first.id)
    assert ran == [threading.get_ident()]
