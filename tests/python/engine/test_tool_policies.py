"""Tool execution policies: what may overlap, how many at once, shared flights
and the bound on waiting calls."""
import json
import threading
import time

import pytest

import tarvello_engine as te


class Probe(te.AsyncTool):
    """Counts how many calls are inside execute at once."""

    def __init__(self, name, hold=0.0, barrier=None):
        super().__init__(name)
        self.lock = threading.Lock()
        self.inside = self.peak = self.runs = 0
        self.hold, self.barrier = hold, barrier
        self.release = threading.Event()

    def execute(self, args):
        with self.lock:
            self.inside += 1
            self.runs += 1
            self.peak = max(self.peak, self.inside)
        try:
            if self.barrier is not None:
                self.barrier.wait(timeout=10)  # passes only when the calls overlap
            else:
                self.release.wait(self.hold)
            return f"done {args.get('k')}"
        finally:
            with self.lock:
                self.inside -= 1


def dispatch(tool, calls, policy=None, controller=None):
    ctx = te.NodeContext()
    ctx._pytools = [tool]
    definition = {
        "channels": {"messages": {"reducer": "append", "default": []}},
        "nodes": {"tools": {"type": "tool_dispatch"}},
        "edges": [{"from": te.START_NODE, "to": "tools"}, {"from": "tools", "to": te.END_NODE}],
    }
    engine = te.GraphEngine.compile(definition, ctx)
    if policy is not None:
        registry = te.ToolExecutionPolicyRegistry()
        registry.upsert(tool.name, policy)
        controller = te.ToolExecutionController(registry)
    if controller is not None:
        engine.set_tool_execution_controller(controller)
    message = {
        "role": "assistant",
        "content": "",
        "tool_calls": [{"id": str(i), "name": tool.name, "arguments": json.dumps(a)} for i, a in enumerate(calls)],
    }
    result = engine.run(te.RunConfig("t", input={"messages": [message]}))
    return [m for m in result.output["channels"]["messages"] if m["role"] == "tool"]


def policy(concurrency, **fields):
    p = te.ToolExecutionPolicy()
    p.concurrency = concurrency
    for k, v in fields.items():
        setattr(p, k, v)
    return p


def test_keyed_exclusive_serialises_one_key_and_is_the_default():
    tool = Probe("t", hold=0.05)
    dispatch(tool, [{"k": 1}, {"k": 2}])  # no controller: the process default
    assert tool.peak == 1 and tool.runs == 2
    tool = Probe("t", hold=0.05)
    dispatch(tool, [{"k": 1}, {"k": 1}, {"k": 2}], policy(te.ToolConcurrency.KeyedExclusive))
    assert tool.peak == 1 and tool.runs == 3


def test_keys_expand_from_arguments():
    tool = Probe("t", barrier=threading.Barrier(2))
    out = dispatch(tool, [{"k": "a"}, {"k": "b"}],
                   policy(te.ToolConcurrency.KeyedExclusive, resource_key_template="acct:{args.k}"))
    assert [m["content"] for m in out] == ["done a", "done b"] and tool.peak == 2


def test_reentrant_calls_overlap():
    tool = Probe("t", barrier=threading.Barrier(2))
    out = dispatch(tool, [{"k": 1}, {"k": 2}], policy(te.ToolConcurrency.Reentrant))
    assert [m["content"] for m in out] == ["done 1", "done 2"] and tool.peak == 2


def test_capacity_bounds_calls_inside():
    tool = Probe("t", hold=0.1)
    dispatch(tool, [{"k": i} for i in range(3)], policy(te.ToolConcurrency.Capacity, capacity=2))
    assert tool.peak <= 2 and tool.runs == 3


def test_single_flight_shares_one_execution():
    tool = Probe("t", hold=0.2)
    out = dispatch(tool, [{"k": 1}, {"k": 1}], policy(te.ToolConcurrency.SingleFlight))
    assert tool.runs == 1 and [m["content"] for m in out] == ["done 1", "done 1"]


@pytest.mark.parametrize("concurrency", [te.ToolConcurrency.KeyedExclusive, te.ToolConcurrency.SingleFlight])
def test_calls_beyond_max_pending_get_an_error_result(concurrency):
    tool = Probe("t", hold=0.2)
    out = dispatch(tool, [{"k": 1}] * 3, policy(concurrency, max_pending=1))
    busy = [m for m in out if m["content"].startswith("error:")]
    assert len(busy) == 1 and "busy" in busy[0]["content"] and busy[0]["tool_retryable"]


@pytest.mark.parametrize(
    "change, message",
    [({"capacity": 0}, "capacity"), ({"resource_key_template": ""}, "resource_key_template"),
     ({"concurrency": te.ToolConcurrency(6)}, "unknown concurrency")],
)
def test_invalid_policies_are_refused_and_enforced_as_exclusive(change, message):
    bad = policy(change.pop("concurrency", te.ToolConcurrency.Reentrant), **change)
    with pytest.raises(ValueError, match=message):
        bad.validate()
    tool = Probe("t", hold=0.05)
    dispatch(tool, [{"k": 1}, {"k": 2}], bad)
    assert tool.peak == 1 and tool.runs == 2  # never "free"


def test_policy_values_and_registry():
    p = te.ToolExecutionPolicy()
    assert (p.concurrency, p.capacity, p.max_pending, p.resource_key_template) == (
        te.ToolConcurrency.KeyedExclusive, 1, 128, "tool:{tool}")
    p.validate()
    assert int(te.ToolConcurrency.ExternalLimited) == 5
    p.capacity = 4294967295
    for bad in (-1, 4294967296, 1.5):
        with pytest.raises(TypeError):
            p.capacity = bad
    registry = te.ToolExecutionPolicyRegistry()
    wide = policy(te.ToolConcurrency.Reentrant)
    registry.upsert("t", wide)
    wide.capacity = 9  # a copy went in
    assert registry.resolve("t").capacity == 1 and registry.resolve("t").concurrency == te.ToolConcurrency.Reentrant
    assert registry.resolve("other").concurrency == te.ToolConcurrency.KeyedExclusive
    registry.set_default(policy(te.ToolConcurrency.Capacity, capacity=3))
    registry.erase("t")
    assert registry.resolve("t").capacity == 3
    controller = te.ToolExecutionController(registry)
    assert controller.policies is registry
    assert isinstance(te.ToolExecutionController().policies, te.ToolExecutionPolicyRegistry)
    with pytest.raises(TypeError):
        te.ToolExecutionController(5)


def test_one_registry_shared_by_two_engines():
    registry = te.ToolExecutionPolicyRegistry()
    controller = te.ToolExecutionController(registry)
    first, second = Probe("t", barrier=threading.Barrier(2)), Probe("t", barrier=threading.Barrier(2))
    registry.upsert("t", policy(te.ToolConcurrency.Reentrant))
    dispatch(first, [{"k": 1}, {"k": 2}], controller=controller)
    dispatch(second, [{"k": 1}, {"k": 2}], controller=controller)
    assert first.peak == second.peak == 2


# --- cancellation reaches only its own run -------------------------------------------

DISPATCH = {
    "channels": {"messages": {"reducer": "append", "default": []}},
    "nodes": {"tools": {"type": "tool_dispatch"}},
    "edges": [{"from": te.START_NODE, "to": "tools"}, {"from": "tools", "to": te.END_NODE}],
}


def sharing(controller, tool, announce=None):
    """An engine of its own on the shared controller; announce is set once its
    call has passed the tool gate, the step right before the controller."""
    ctx = te.NodeContext()
    ctx._pytools = [tool]
    engine = te.GraphEngine.compile(DISPATCH, ctx)
    engine.set_tool_execution_controller(controller)
    if announce is not None:
        def gate(call, gctx):
            announce.set()
            return te.ToolDecision.allow()
        engine.set_tool_gate(gate)
    return engine


class Run(threading.Thread):
    """One run of one tool call, on a thread of its own, with a token of its own."""

    def __init__(self, engine, args):
        super().__init__(daemon=True)
        self.engine, self.args, self.token = engine, args, te.CancelToken()
        self.answer = self.error = self.ended = None
        self.start()

    def run(self):
        message = {"role": "assistant", "content": "",
                   "tool_calls": [{"id": "1", "name": "t", "arguments": json.dumps(self.args)}]}
        config = te.RunConfig("t", input={"messages": [message]})
        config.cancel_token = self.token
        try:
            result = self.engine.run(config)
            answers = [m["content"] for m in result.output["channels"]["messages"] if m["role"] == "tool"]
            self.answer = answers[0] if answers else None
        except RuntimeError as error:
            self.error = str(error)
        self.ended = time.monotonic()


def queue_behind(controller, tool):
    """A run whose call waits (or joins) behind the call holding tool."""
    queued = threading.Event()
    run = Run(sharing(controller, tool, queued), {"k": 1})
    assert queued.wait(10)
    time.sleep(0.2)  # from the gate into the controller's queue is a few steps of the same coroutine
    return run


def holding(concurrency, **fields):
    tool = Probe("t", hold=10)
    controller = te.ToolExecutionController(te.ToolExecutionPolicyRegistry())
    controller.policies.upsert("t", policy(concurrency, **fields))
    holder = Run(sharing(controller, tool), {"k": 1})
    deadline = time.monotonic() + 10
    while tool.inside == 0 and time.monotonic() < deadline:
        time.sleep(0.005)
    assert tool.inside == 1
    return tool, controller, holder


def test_single_flight_joiners_keep_the_result_when_the_leader_is_cancelled():
    tool, controller, leader = holding(te.ToolConcurrency.SingleFlight)
    joiner = queue_behind(controller, tool)
    leader.token.cancel()  # while the shared execution runs
    tool.release.set()
    leader.join(10), joiner.join(10)
    assert tool.runs == 1
    assert joiner.answer == "done 1" and joiner.error is None
    assert leader.answer is None  # the cancelled run stopped, with the text docs/graph-definition.md gives
    assert leader.error == "tarvello: run cancelled \u2014 during tool execution"


@pytest.mark.parametrize("concurrency", [
    te.ToolConcurrency.KeyedExclusive, te.ToolConcurrency.Exclusive, te.ToolConcurrency.Capacity,
    te.ToolConcurrency.SingleFlight,
])
def test_a_waiting_call_ends_soon_after_its_run_is_cancelled_and_leaves_the_queue(concurrency):
    tool, controller, holder = holding(concurrency, max_pending=1)
    waiter = queue_behind(controller, tool)
    cancelled_at = time.monotonic()
    waiter.token.cancel()
    waiter.join(5)  # the holder keeps its slot for 10 s
    # The goal is 50 ms (bench/tool_wait_cancel.py prints the figure); the
    # bound here only has to be far below the holder's 10 s.
    assert waiter.ended is not None and waiter.ended - cancelled_at < 2.0
    assert waiter.answer is None
    assert waiter.error == "tarvello: run cancelled \u2014 during tool execution"
    # Its place is free again: with max_pending 1 one more call may wait.
    late = queue_behind(controller, tool)
    tool.release.set()
    holder.join(10), late.join(10)
    assert (holder.answer, late.answer) == ("done 1", "done 1")
