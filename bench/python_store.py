"""python-store: checkpoints through a Python CheckpointStore subclass.

A 10-node chain of Python nodes runs with and without a Python store; the
difference per checkpoint saved is ours. Baseline: the same store object's save()
called directly from Python with the same Checkpoint objects. The store keeps what
a real one needs (id, thread, channel values). Target <= 2x.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
from _graphs import Inc, chain, register  # noqa: E402
from _harness import extra_against, row  # noqa: E402

import tarvello_engine as te  # noqa: E402

STEPS = 10
REPEATS = 15


class ListStore(te.CheckpointStore):
    def __init__(self):
        super().__init__()
        self.saved = []

    def save(self, checkpoint):
        self.saved.append((checkpoint.id, checkpoint.thread_id, checkpoint.channel_values))

    def load_latest(self, thread_id):
        return None

    def load_by_id(self, checkpoint_id):
        return None

    def list(self, thread_id, limit):
        return []

    def delete_thread(self, thread_id):
        self.saved.clear()


class Recorder(ListStore):
    def __init__(self):
        super().__init__()
        self.checkpoints = []

    def save(self, checkpoint):
        self.checkpoints.append(checkpoint)


def main():
    print("python-store: checkpoints through a Python CheckpointStore subclass")
    definition = chain(register(Inc), STEPS)
    engine = te.GraphEngine.compile(definition, te.NodeContext())
    config = te.RunConfig("py")

    recorder = Recorder()
    engine.set_checkpoint_store(recorder)
    engine.run(config)
    checkpoints = recorder.checkpoints
    per_run = len(checkpoints)  # before, one per step, completed

    store = ListStore()

    def bare():
        engine.set_checkpoint_store(None)
        engine.run(config)

    def stored():
        engine.set_checkpoint_store(store)
        engine.run(config)
        store.saved.clear()

    def direct():
        for c in checkpoints:
            store.save(c)
        store.saved.clear()

    # Each round times the run without the store, the run with it and the
    # direct calls in turn (the order rotating), so a load that comes and goes
    # on the machine weighs on the extra and its baseline alike; the ratio is
    # the median of the rounds' ratios.
    extra, base, ratio = extra_against(bare, stored, direct, rounds=REPEATS)
    row(f"per checkpoint ({per_run} per run)", extra / per_run, base / per_run, 2, ratio)

if __name__ == "__main__":
    main()
