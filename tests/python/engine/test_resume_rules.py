"""What a resume may start from: a checkpoint of the caller's own thread, a
record that passes the stores' load checks, and a store to keep the thread."""
import sys
from pathlib import Path

import pytest

import tarvello_engine as te

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _checkpoint_db import DictStore  # noqa: E402


@pytest.fixture
def ask(ask):
    ask["channels"] = {"answer": {}, "secret": {}}
    return ask


@pytest.mark.parametrize("store", [te.InMemoryCheckpointStore, DictStore])
def test_resume_from_refuses_a_checkpoint_of_another_thread(ask, store):
    engine = te.GraphEngine.compile(ask, te.NodeContext(), store())
    bob = engine.run(te.RunConfig("tenant-bob", {"secret": "bob's"}))
    assert bob.interrupted
    with pytest.raises(RuntimeError,
                       match=f"^resume_from: no checkpoint '{bob.checkpoint_id}' on thread 'tenant-alice'$"):
        engine.resume_from(te.RunConfig("tenant-alice"), bob.checkpoint_id, "yes")
    # Nothing ran or was saved for Alice, and Bob's pause is still his to answer.
    assert engine.get_state("tenant-alice") is None
    assert engine.get_state("tenant-bob")["interrupted"]
    # His own thread (or none named) continues it.
    assert engine.resume_from(te.RunConfig("tenant-bob"), bob.checkpoint_id, "ok").status == te.RunStatus.Completed


def test_resume_if_exists_without_a_checkpoint_store_raises(node_type, chain):
    class Count(te.GraphNode):
        runs = 0

        def run(self, input):
            Count.runs += 1

    engine = te.GraphEngine.compile(chain(node_type(Count)), te.NodeContext())
    with pytest.raises(RuntimeError, match=r"^run: resume_if_exists=True needs a checkpoint store"):
        engine.run(te.RunConfig("t", resume_if_exists=True))
    assert Count.runs == 0
    assert engine.run(te.RunConfig("t")).status == te.RunStatus.Completed


class BadPhaseStore(DictStore):
    """Hands back every checkpoint with a phase that is no CheckpointPhase."""

    def _bad(self, checkpoint):
        if checkpoint is not None:
            checkpoint.interrupt_phase = te.CheckpointPhase(9)
        return checkpoint

    def load_latest(self, thread_id):
        return self._bad(super().load_latest(thread_id))

    def load_by_id(self, checkpoint_id):
        return self._bad(super().load_by_id(checkpoint_id))

    def list(self, thread_id, limit=100):
        return [self._bad(c) for c in super().list(thread_id, limit)]


@pytest.mark.parametrize("call", [
    lambda e, cid: e.get_state("t"),
    lambda e, cid: e.get_state_history("t"),
    lambda e, cid: e.resume("t", "yes"),
    lambda e, cid: e.resume_from(te.RunConfig("t"), cid, "yes"),
    lambda e, cid: e.update_state("t", {"answer": 1}),
], ids=["get_state", "get_state_history", "resume", "resume_from", "update_state"])
def test_a_python_store_record_with_no_checkpoint_phase_is_refused(ask, call):
    store = BadPhaseStore()
    engine = te.GraphEngine.compile(ask, te.NodeContext(), store)
    paused = engine.run(te.RunConfig("t"))
    saved = len(store.saved)
    with pytest.raises(RuntimeError, match="^checkpoint store: stored interrupt_phase 9 is no CheckpointPhase$"):
        call(engine, paused.checkpoint_id)
    assert len(store.saved) == saved
