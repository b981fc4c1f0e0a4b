"""checkpoints-memory: the extra cost per super-step of checkpointing into the
in-memory store, with states of 1, 10 and 100 KB.

A 10-node chain of Python nodes runs with and without an InMemoryCheckpointStore;
the difference per step is ours. Baseline: pickle.dumps plus a dict copy of
the same state, once per step, timed in the same rounds as the two runs.
Target <= 0.5x (the median of the rounds' ratios).
"""
import json
import os
import pickle
import sys

sys.path.insert(0, os.path.dirname(__file__))
from _graphs import Inc, chain, register  # noqa: E402
from _harness import extra_against, row  # noqa: E402

import tarvello_engine as te  # noqa: E402

STEPS = 10


def document(target_bytes):
    item = {"id": 12345, "name": "widget", "tags": ["a", "b", "c"], "price": 12.5,
            "active": True, "owner": None, "dims": {"w": 1, "h": 2, "d": 3}}
    doc = {"items": []}
    while len(json.dumps(doc)) < target_bytes:
        doc["items"].append(dict(item, id=len(doc["items"])))
    return doc


def main():
    print("checkpoints-memory: extra cost per super-step with the in-memory store")
    inc = register(Inc)
    for label, size in (("1 KB", 1_000), ("10 KB", 10_000), ("100 KB", 100_000)):
        doc = document(size)
        definition = chain(inc, STEPS, {"count": {"default": 0}, "doc": {"default": doc}})
        engine = te.GraphEngine.compile(definition, te.NodeContext())
        config = te.RunConfig("mem")

        def bare():
            engine.set_checkpoint_store(None)
            engine.run(config)

        def checkpointed():
            # A fresh store per run, so memory stays flat; dropping it is part of the cost.
            engine.set_checkpoint_store(te.InMemoryCheckpointStore())
            engine.run(config)

        checkpointed()
        assert engine.get_state("mem")["channels"]["doc"]["value"] == doc
        state = {"count": 0, "doc": doc}

        def baseline():
            for step in range(STEPS):
                pickle.dumps(state)
                copy = dict(state)
                copy["count"] = step

        # Each round times the run without the store, the run with it and the
        # baseline in turn, so a noisy moment of the shared machine touches
        # the extra and its baseline alike; the ratio is the median of the
        # rounds' ratios.
        extra, base, ratio = extra_against(bare, checkpointed, baseline)
        row(f"state {label}, extra per step", extra / STEPS, base / STEPS, 0.5, ratio)


if __name__ == "__main__":
    main()
