"""Blocking runs called from Python threads other than the main one keep the
GIL between their own Python nodes, as a Python loop over the nodes would, and
give it up once they must await something (the threads they wait for need it)."""
import sys
import threading
import time
from pathlib import Path

import pytest

import tarvello_engine as te

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _checkpoint_db import DictStore  # noqa: E402

NODES = 10
DEFAULT_SWITCH_INTERVAL_S = 0.005


class Inc(te.GraphNode):
    def run(self, input):
        return [te.ChannelWrite("count", input.state.get("count") + 1)]


class Seen(te.GraphNode):
    """Records how far a busy Python thread had counted when the node ran."""

    def __init__(self, name, counter, seen):
        super().__init__(name)
        self.counter, self.seen = counter, seen

    def run(self, input):
        self.seen.append(self.counter[0])
        return None


def graph(chain, *types):
    definition = chain(*types)
    definition["channels"] = {"count": {"default": 0}, "answer": {}}
    return definition


def on_thread(fn):
    out, failure = [], []

    def body():
        try:
            out.append(fn())
        except BaseException as error:  # noqa: BLE001 - handed to the test
            failure.append(error)

    t = threading.Thread(target=body)
    t.start()
    t.join(timeout=60)
    assert not t.is_alive(), "the run on a thread never ended"
    if failure:
        raise failure[0]
    return out[0]


@pytest.fixture
def long_switch_interval():
    before = sys.getswitchinterval()
    sys.setswitchinterval(0.1)  # longer than a run of a few tiny nodes
    yield
    sys.setswitchinterval(before)


@pytest.mark.parametrize("store", [None, "in-memory", "python"])
def test_a_run_keeps_the_gil_from_its_caller_through_its_own_nodes(store, node_type, chain, long_switch_interval):
    # A busy Python thread waits for the GIL whenever the run has it: if the
    # run gave it up as it started, or between two nodes, the busy thread
    # would count on in between.
    counter, seen, stop = [0], [], threading.Event()

    def busy():
        while not stop.is_set():
            counter[0] += 1

    spinner = threading.Thread(target=busy)
    spinner.start()
    try:
        checkpoints = {None: None, "in-memory": te.InMemoryCheckpointStore(), "python": DictStore()}[store]
        engine = te.GraphEngine.compile(graph(chain, *[node_type(Seen, counter, seen)] * NODES), te.NodeContext(),
                                        checkpoints)
        runs = iter(range(100))

        def run():
            seen.append(counter[0])  # the caller's code, right before the call
            started = time.monotonic()
            engine.run(te.RunConfig(f"kept-{next(runs)}", max_steps=NODES + 1))
            return time.monotonic() - started

        for _ in range(20):
            seen.clear()
            took = on_thread(run)
            assert len(seen) == NODES + 1
            # A run lets the GIL go once per switch interval of Python's default (5 ms) it has kept it, as
            # Python code does: a slow build (sanitizers) or a busy machine may stretch a run past that.
            assert len(set(seen)) <= 1 + int(took / DEFAULT_SWITCH_INTERVAL_S), (seen, took)
    finally:
        stop.set()
        spinner.join()


class Plan(te.GraphNode):
    def run(self, input):
        return [te.Send("worker", {"item": i}) for i in range(3)]


class Worker(te.GraphNode):
    def run(self, input):
        return [te.ChannelWrite("results", [input.state.get("item")])]


class Nested(te.GraphNode):
    """Runs a graph of its own inside its call."""

    def __init__(self, name, inner):
        super().__init__(name)
        self.inner = inner

    def run(self, input):
        count = self.inner.run(te.RunConfig("inner", max_steps=NODES + 1)).output["channels"]["count"]
        return [te.ChannelWrite("count", input.state.get("count") + count)]


def send_engine(node_type):
    definition = {
        "channels": {"results": {"reducer": "append", "default": []}, "count": {"default": 0}},
        "nodes": {"first": {"type": node_type(Inc)}, "plan": {"type": node_type(Plan)},
                  "worker": {"type": node_type(Worker)}},
        "edges": [{"from": te.START_NODE, "to": "first"}, {"from": "first", "to": "plan"},
                  {"from": "plan", "to": te.END_NODE}, {"from": "worker", "to": te.END_NODE}],
    }
    engine = te.GraphEngine.compile(definition, te.NodeContext())
    engine.set_worker_count(3)
    return engine


def runs(kind, node_type, chain, channel):
    """A run of `kind` and a check of its result, for as many threads as call it."""
    inc = node_type(Inc)
    if kind == "send":  # a Python node, then a step it must await on the pool
        engine = send_engine(node_type)
        return (lambda: engine.run(te.RunConfig("send")),
                lambda r: sorted(r.output["channels"]["results"]) == [0, 1, 2] and r.output["channels"]["count"] == 1)
    if kind == "nested":
        inner = te.GraphEngine.compile(graph(chain, *[inc] * 3), te.NodeContext())
        engine = te.GraphEngine.compile(graph(chain, inc, node_type(Nested, inner), inc), te.NodeContext())
        return lambda: engine.run(te.RunConfig("nested")), lambda r: r.output["channels"]["count"] == 5
    if kind == "stream":
        engine = te.GraphEngine.compile(graph(chain, *[inc] * NODES), te.NodeContext())

        def streamed():
            events = []
            result = engine.run_stream(te.RunConfig("stream", max_steps=NODES + 1), events.append)
            return result, events

        return streamed, lambda out: (out[0].output["channels"]["count"] == NODES
                                      and sum(e.type == te.GraphEvent.Type.NODE_END for e in out[1]) == NODES)
    store = {"python": DictStore, "in-memory": te.InMemoryCheckpointStore,
             "sqlite": lambda: te.SqliteCheckpointStore(":memory:")}[kind.split()[-2]]()
    engine = te.GraphEngine.compile(graph(chain, *[inc] * NODES), te.NodeContext(), store)
    ids = iter(range(10**6))

    def stored():
        # One thread for all (each run waits for the one holding it), or one each.
        thread = kind if kind.startswith("one thread") else f"{kind}-{next(ids)}"
        result = engine.run(te.RunConfig(thread, max_steps=NODES + 1))
        return result, engine.get_state(thread)

    if kind.startswith("one thread"):  # the thread's state may be another run's by now
        return stored, lambda out: out[0].output["channels"]["count"] == NODES
    return stored, lambda out: out[0].output["channels"]["count"] == NODES and channel(out[1], "count") == NODES


@pytest.mark.parametrize("kind", ["send", "nested", "stream", "python store", "in-memory store",
                                  "one thread, python store", "one thread, in-memory store",
                                  "one thread, sqlite store"])
def test_runs_on_many_threads_at_once(kind, node_type, chain, channel):
    run, check = runs(kind, node_type, chain, channel)
    results, lock = [], threading.Lock()

    def body():
        for _ in range(20):
            out = run()
            with lock:
                results.append(check(out))

    threads = [threading.Thread(target=body) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not any(t.is_alive() for t in threads), "a run never ended"
    assert results == [True] * 80


def test_an_interrupted_run_resumes_on_another_thread(ask_type, node_type, chain):
    engine = te.GraphEngine.compile(graph(chain, node_type(Inc), ask_type, node_type(Inc)), te.NodeContext(),
                                    te.InMemoryCheckpointStore())
    first = on_thread(lambda: engine.run(te.RunConfig("ask")))
    assert first.interrupted
    done = on_thread(lambda: engine.resume("ask", "yes"))
    assert done.output["channels"]["count"] == 2 and done.output["channels"]["answer"] == "yes"
