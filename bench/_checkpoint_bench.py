"""Shared by checkpoints-sqlite and checkpoints-postgres: a chain of Python
nodes over a state of about 1 KB, run with and without a durable store."""
import json
import statistics
import time

import tarvello_engine as te

from _graphs import Inc, chain, register

STEPS = 100  # super-steps per run
RUNS = 20  # runs per measurement: 2,000 super-steps


def document(target_bytes=1_000):
    item = {"id": 1, "name": "widget", "tags": ["a", "b"], "price": 12.5, "active": True}
    doc = {"items": []}
    while len(json.dumps(doc)) < target_bytes:
        doc["items"].append(dict(item, id=len(doc["items"])))
    return doc


def make_engine():
    doc = document()
    definition = chain(register(Inc), STEPS, {"count": {"default": 0}, "doc": {"default": doc}})
    return te.GraphEngine.compile(definition, te.NodeContext()), {"count": 0, "doc": doc}


def timed(fn, repeats=5):
    """Median wall time of fn() in ns, after one warm-up call."""
    fn()
    samples = []
    for _ in range(repeats):
        start = time.perf_counter_ns()
        fn()
        samples.append(time.perf_counter_ns() - start)
    return statistics.median(samples)


def interleaved(fns, repeats=5):
    """Median wall time in ns of each fn, measured in turns so that a disk whose
    flush time drifts (these machines share one) affects each alike."""
    for fn in fns:
        fn()
    samples = [[] for _ in fns]
    for _ in range(repeats):
        for i, fn in enumerate(fns):
            start = time.perf_counter_ns()
            fn()
            samples[i].append(time.perf_counter_ns() - start)
    return [statistics.median(s) for s in samples]


class Runs:
    """RUNS runs of the chain on fresh threads; the store saves one checkpoint per step."""

    def __init__(self, engine, store):
        self.engine, self.store, self.round = engine, store, 0

    def __call__(self):
        self.engine.set_checkpoint_store(self.store)
        self.round += 1
        for i in range(RUNS):
            self.engine.run(te.RunConfig(f"bench-{self.round}-{i}", max_steps=STEPS + 10))

    def checkpoints_per_run(self):
        return len(self.store.list(f"bench-{self.round}-0", 10_000))
