"""The road of one run: fan-out on the worker pool, reducers, a Python condition, an
interrupt and everything that follows it (resume, history, updates, forks)."""
import threading

import pytest

import tarvello_engine as te


class Plan(te.GraphNode):
    def run(self, input):
        return [te.Send("worker", {"item": i}) for i in range(4)]


class Worker(te.GraphNode):
    def __init__(self, name, barrier, threads):
        super().__init__(name)
        self.barrier, self.threads = barrier, threads

    def run(self, input):
        item = input.state.get("item")
        self.threads.add(threading.get_ident())
        # All four must be inside run() at once to get past this.
        self.barrier.wait(timeout=20)
        return [te.ChannelWrite("results", [item]), te.ChannelWrite("total", item)]


class Join(te.GraphNode):
    def run(self, input):
        return [te.ChannelWrite("joined", True)]


class Approve(te.GraphNode):
    def run(self, input):
        answer = input.ctx.resume_value
        if answer is None:
            raise te.NodeInterrupt("need approval", {"total": input.state.get("total")})
        return [te.ChannelWrite("approved", answer)]


def definition(types, reducer, condition):
    return {
        "name": "approval_flow",
        "channels": {
            "results": {"reducer": "append", "default": []},
            "total": {"reducer": reducer, "default": 0},
            "approved": {},
            "joined": {},
        },
        "nodes": {name: {"type": types[name]} for name in ("plan", "worker", "join", "approve")},
        "edges": [
            {"from": te.START_NODE, "to": "plan"},
            {"from": "worker", "to": "join"},
            {"from": "approve", "to": te.END_NODE},
        ],
        "conditional_edges": [
            {"from": "join", "condition": condition, "routes": {"ask": "approve", "skip": te.END_NODE}},
        ],
    }


def route_on_total(state):
    return "ask" if state.get("total") > 0 else "skip"


def add(current, incoming):
    return (current or 0) + incoming


@pytest.fixture(params=["process_wide", "graph_registry"])
def flow(request, unique):
    """The approval flow compiled with process-wide registrations or a GraphRegistry."""
    barrier, threads = threading.Barrier(4), set()
    factories = {
        "plan": lambda name, config, ctx: Plan(name),
        "worker": lambda name, config, ctx: Worker(name, barrier, threads),
        "join": lambda name, config, ctx: Join(name),
        "approve": lambda name, config, ctx: Approve(name),
    }
    types = {node: unique(node) for node in factories}
    reducer, condition = unique("sum"), unique("route_on_total")
    registry = None
    if request.param == "process_wide":
        for node, factory in factories.items():
            te.NodeFactory.register_type(types[node], factory)
        te.ReducerRegistry.register_reducer(reducer, add)
        te.ConditionRegistry.register_condition(condition, route_on_total)
    else:
        registry = te.GraphRegistry()
        for node, factory in factories.items():
            registry.register_type(types[node], factory)
        registry.register_reducer(reducer, add)
        registry.register_condition(condition, route_on_total)
    engine = te.GraphEngine.compile(
        definition(types, reducer, condition), te.NodeContext(), te.InMemoryCheckpointStore(), registry
    )
    engine.set_worker_count(4)
    engine.threads = threads
    return engine


def test_fan_out_runs_in_parallel_and_interrupts_for_approval(flow, channel):
    result = flow.run(te.RunConfig("t1"))
    assert result.interrupted
    assert result.status == te.RunStatus.Interrupted
    assert result.interrupt_node == "approve"
    assert result.interrupt_value == {"total": 6}
    assert len(flow.threads) == 4  # four workers met at the barrier, each on a thread of its own
    state = flow.get_state("t1")
    assert sorted(channel(state, "results")) == [0, 1, 2, 3]  # "append"
    assert channel(state, "total") == 6  # the Python reducer
    assert channel(state, "joined") is True

    done = flow.resume("t1", "yes")
    assert not done.interrupted
    assert done.status == te.RunStatus.Completed
    assert channel(done.output, "approved") == "yes"
    assert channel(done.output, "total") == 6


def test_history_resume_from_update_and_fork(flow, channel):
    flow.run(te.RunConfig("t2"))
    flow.resume("t2", "yes")

    history = flow.get_state_history("t2")
    assert history, "the run saved no checkpoints"
    assert [c.step for c in history] == sorted((c.step for c in history), reverse=True)
    assert [c.timestamp for c in history] == sorted((c.timestamp for c in history), reverse=True)
    assert history[0].interrupt_phase == te.CheckpointPhase.Completed
    assert len(flow.get_state_history("t2", limit=1)) == 1
    with pytest.raises(ValueError, match="get_state_history: limit must be non-negative"):
        flow.get_state_history("t2", -1)
    with pytest.raises(TypeError):
        flow.get_state_history("t2", 2**31)

    paused = next(c for c in history if c.interrupt_phase == te.CheckpointPhase.NodeInterrupt)
    again = flow.resume_from(te.RunConfig("t2"), paused.id, "no")
    assert channel(again.output, "approved") == "no"

    flow.update_state("t2", {"approved": "maybe"})
    assert channel(flow.get_state("t2"), "approved") == "maybe"
    flow.update_state("t2", [te.ChannelWrite("results", [9])])
    assert channel(flow.get_state("t2"), "results")[-1] == 9
    flow.update_state("t2", (te.ChannelWrite("results", [7], te.ChannelWrite.Mode.OVERWRITE),))
    assert channel(flow.get_state("t2"), "results") == [7]
    assert flow.get_state_history("t2")[0].interrupt_phase == te.CheckpointPhase.Updated

    forked = flow.fork("t2", "t2-fork", paused.id)
    assert isinstance(forked, str)
    run_of_fork = flow.resume("t2-fork", "forked")
    assert channel(run_of_fork.output, "approved") == "forked"
    assert channel(flow.get_state("t2"), "approved") == "maybe"  # the source thread is untouched


def test_state_of_unknown_thread_is_none(flow):
    assert flow.get_state("nobody") is None
    assert flow.get_state_history("nobody") == []


@pytest.mark.parametrize(
    "writes, message",
    [
        ("x", "channel_writes must be a dict {channel_name: value} or a list of ChannelWrite; got str"),
        ([object()], "list items must be ChannelWrite (or expose .channel / .value attributes); got object"),
    ],
)
def test_update_state_refuses_other_shapes(flow, writes, message):
    flow.run(te.RunConfig("t3"))
    with pytest.raises(TypeError) as info:
        flow.update_state("t3", writes)
    assert message in str(info.value)


def test_update_state_takes_any_object_with_channel_and_value(flow, channel):
    class Write:
        channel, value = "approved", "duck"

    class BadMode(Write):
        mode = 1

    flow.run(te.RunConfig("t4"))
    flow.update_state("t4", [Write()])
    assert channel(flow.get_state("t4"), "approved") == "duck"
    with pytest.raises(RuntimeError):
        flow.update_state("t4", [BadMode()])


class Counted(te.GraphNode):
    def __init__(self, name, calls):
        super().__init__(name)
        self.calls = calls

    def run(self, input):
        self.calls.append(self.name)
        return [te.ChannelWrite("done", True)]


class AskOnce(te.GraphNode):
    def run(self, input):
        if input.ctx.resume_value is None:
            raise te.NodeInterrupt("ask", None)
        return [te.ChannelWrite("answer", input.ctx.resume_value)]


@pytest.mark.parametrize("workers", [1, 2])
def test_a_pause_keeps_its_finished_tasks_writes_for_the_resume(unique, channel, workers):
    calls = []
    done, ask = unique("done"), unique("ask")
    te.NodeFactory.register_type(done, lambda name, config, ctx: Counted(name, calls))
    te.NodeFactory.register_type(ask, lambda name, config, ctx: AskOnce(name))
    store = te.InMemoryCheckpointStore()
    engine = te.GraphEngine.compile(
        {
            "channels": {"done": {}, "answer": {}},
            "nodes": {"done": {"type": done}, "ask": {"type": ask}},
            "edges": [{"from": te.START_NODE, "to": "done"}, {"from": te.START_NODE, "to": "ask"},
                      {"from": "done", "to": te.END_NODE}, {"from": "ask", "to": te.END_NODE}],
        },
        te.NodeContext(), store,
    )
    engine.set_worker_count(workers)
    assert engine.run(te.RunConfig("p")).interrupted
    paused = store.load_latest("p")
    assert paused.interrupt_phase == te.CheckpointPhase.NodeInterrupt
    writes = store.get_writes("p", paused.id)
    # The finished task is named by its step, its place in the step and its node.
    assert [(w.node_name, w.task_id.split(":")[1:]) for w in writes] == [("done", ["0", "done"])]
    assert writes[0].task_id.split(":")[0].isdigit()

    resumed = engine.resume("p", "yes")
    assert channel(resumed.output, "answer") == "yes" and channel(resumed.output, "done") is True
    assert calls == ["done"]  # its write was kept, not made again


@pytest.mark.parametrize("workers", [1, 4])
def test_sends_the_node_keeps_or_returns_twice_are_copied_out(node_type, workers):
    # Sends made in the return statement are taken over by the engine; one
    # the node keeps, or returns twice, stays whole for the next return.
    kept = te.Send("worker", {"item": 10})

    class Plan(te.GraphNode):
        def run(self, input):
            twice = te.Send("worker", {"item": 20})
            return [kept, twice, twice, te.Send("worker", {"item": 30})]

    class Collect(te.GraphNode):
        def run(self, input):
            return [te.ChannelWrite("results", [input.state.get("item")])]

    definition = {
        "channels": {"results": {"reducer": "append", "default": []}},
        "nodes": {"plan": {"type": node_type(Plan)}, "worker": {"type": node_type(Collect)}},
        "edges": [{"from": te.START_NODE, "to": "plan"}, {"from": "plan", "to": te.END_NODE},
                  {"from": "worker", "to": te.END_NODE}],
    }
    engine = te.GraphEngine.compile(definition, te.NodeContext())
    engine.set_worker_count(workers)
    for _ in range(2):
        assert sorted(engine.run(te.RunConfig("kept")).output["channels"]["results"]) == [10, 20, 20, 30]
    assert (kept.target_node, kept.input) == ("worker", {"item": 10})


@pytest.mark.parametrize("workers", [1, 4])
def test_send_tasks_that_fail_their_first_attempt_are_retried_with_their_own_input(node_type, workers):
    seen = []
    lock = threading.Lock()

    class Plan(te.GraphNode):
        def run(self, input):
            return [te.Send("worker", {"item": i}) for i in range(6)]

    class Flaky(te.GraphNode):
        def run(self, input):
            item = input.state.get("item")
            with lock:
                seen.append(item)
                first = seen.count(item) == 1
            if first:
                raise ValueError(f"first attempt of {item}")
            return [te.ChannelWrite("results", [item])]

    definition = {
        "channels": {"results": {"reducer": "append", "default": []}},
        "nodes": {"plan": {"type": node_type(Plan)}, "worker": {"type": node_type(Flaky)}},
        "edges": [{"from": te.START_NODE, "to": "plan"}, {"from": "plan", "to": te.END_NODE},
                  {"from": "worker", "to": te.END_NODE}],
    }
    engine = te.GraphEngine.compile(definition, te.NodeContext())
    engine.set_worker_count(workers)
    policy = te.RetryPolicy()
    policy.max_retries = 1
    policy.initial_delay_ms = 1
    engine.set_node_retry_policy("worker", policy)
    assert sorted(engine.run(te.RunConfig("flaky")).output["channels"]["results"]) == list(range(6))
    assert sorted(seen) == sorted(list(range(6)) * 2)
