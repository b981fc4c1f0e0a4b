"""Steps of Send tasks into Python nodes at several worker counts.

Python tasks take turns on the run's own thread, and a thread of the pool joins
in only when the running task waits with the GIL released. Tasks that can only
finish together (a barrier of all of them) must still meet, a task that fails
on a thread that joined in must still fail the run, and the result must not
depend on the worker count.
"""
import threading

import pytest

import tarvello_engine as te


class Plan(te.GraphNode):
    def __init__(self, name, k):
        super().__init__(name)
        self.k = k

    def run(self, input):
        return [te.Send("worker", {"item": i}) for i in range(self.k)]


class Meet(te.GraphNode):
    """Waits until all its tasks of the step have arrived; one item may fail after."""

    def __init__(self, name, parties, fail_item=None):
        super().__init__(name)
        self.parties = parties
        self.fail_item = fail_item
        self.barrier = threading.Barrier(parties)
        self.threads = set()

    def run(self, input):
        item = input.state.get("item")
        self.threads.add(threading.get_ident())
        self.barrier.wait(timeout=10)
        if item == self.fail_item:
            raise ValueError(f"item {item} gave up")
        return [te.ChannelWrite("results", [item])]


class Quick(te.GraphNode):
    def run(self, input):
        return [te.ChannelWrite("results", [input.state.get("item") * 2])]


def compile_fan_out(unique, k, worker, workers):
    registry = te.GraphRegistry()
    plan, work = unique("plan"), unique("worker")
    registry.register_type(plan, lambda name, config, ctx: Plan(name, k))
    registry.register_type(work, lambda name, config, ctx: worker)
    definition = {
        "channels": {"results": {"reducer": "append", "default": []}},
        "nodes": {"plan": {"type": plan}, "worker": {"type": work}},
        "edges": [
            {"from": te.START_NODE, "to": "plan"},
            {"from": "plan", "to": te.END_NODE},
            {"from": "worker", "to": te.END_NODE},
        ],
    }
    engine = te.GraphEngine.compile(definition, te.NodeContext(), None, registry)
    engine.set_worker_count(workers)
    return engine


@pytest.mark.parametrize("workers, k", [(2, 2), (4, 4), (8, 8), (8, 3)])
def test_tasks_that_wait_for_each_other_meet(unique, workers, k):
    worker = Meet("worker", k)
    engine = compile_fan_out(unique, k, worker, workers)
    for _ in range(2):  # the second run meets the watcher that the first one woke
        worker.threads.clear()
        result = engine.run(te.RunConfig("meet"))
        assert sorted(result.output["channels"]["results"]) == list(range(k))
        assert result.status == te.RunStatus.Completed
        assert len(worker.threads) == k  # each waiting task had a thread of its own


def test_a_task_that_fails_on_a_joined_thread_fails_the_run(unique):
    worker = Meet("worker", 3, fail_item=2)
    engine = compile_fan_out(unique, 3, worker, 3)
    with pytest.raises(ValueError, match="item 2 gave up"):
        engine.run(te.RunConfig("fail"))
    assert len(worker.threads) == 3


@pytest.mark.parametrize("k", [1, 10, 300])
def test_results_do_not_depend_on_the_worker_count(unique, k):
    outputs = []
    for workers in (1, 2, 8):
        engine = compile_fan_out(unique, k, Quick("worker"), workers)
        outputs.append(engine.run(te.RunConfig("quick")).output["channels"]["results"])
    assert outputs[0] == [2 * i for i in range(k)]  # in task order
    assert outputs[1] == outputs[0] and outputs[2] == outputs[0]
