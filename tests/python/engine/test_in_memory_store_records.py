"""The in-memory store keeps checkpoints in a compact form (binary ids, shared
names, only the channels a step changed) and must give every one back field for
field: through long histories, ids saved again, and records of any other shape."""
import json
import sqlite3
import sys
from pathlib import Path

import pytest

import tarvello_engine as te

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _checkpoint_db import DictStore  # noqa: E402

FIELDS = ("id", "thread_id", "parent_id", "current_node", "next_nodes", "interrupt_phase", "barrier_state",
          "metadata", "channel_values", "channel_versions", "step", "timestamp", "schema_version")
STEPS = 40
CHANNELS = {"n": {"default": 0}, "third": {"default": None}, "still": {"default": "x" * 50}}


def fields(c):
    return tuple(getattr(c, name) for name in FIELDS)


class Tick(te.GraphNode):
    """Counts every step; a second channel changes every third step only."""

    def __init__(self, name):
        super().__init__()

    def run(self, input):
        n = input.state.get("n") + 1
        writes = [te.ChannelWrite("n", n)]
        if n % 3 == 0:
            writes.append(te.ChannelWrite("third", {"n": n}))
        return writes


@pytest.fixture
def definition(node_type, chain):
    return {**chain(*[node_type(Tick)] * STEPS), "channels": CHANNELS}


@pytest.fixture
def recorded(definition):
    """The checkpoints of one run, as the engine handed them to a Python store."""
    store = DictStore()
    te.GraphEngine.compile(definition, te.NodeContext(), store).run(te.RunConfig("long"))
    saved = list(store.saved.values())
    assert len(saved) == STEPS + 2
    return saved


def test_a_long_history_reads_back_field_for_field(recorded):
    store = te.InMemoryCheckpointStore()
    for c in recorded:
        store.save(c)
    assert [fields(c) for c in store.list("long", 1000)] == [fields(c) for c in reversed(recorded)]
    assert [fields(store.load_by_id(c.id)) for c in recorded] == [fields(c) for c in recorded]
    assert fields(store.load_latest("long")) == fields(recorded[-1])
    assert [c.id for c in store.list("long", 7)] == [c.id for c in reversed(recorded[-7:])]
    # A step's checkpoint says where it stands and what runs next, in this order.
    step = store.load_by_id(recorded[5].id)
    assert list(step.metadata) == ["step", "run_id", "tasks"]
    assert step.metadata["step"] == step.step and step.metadata["tasks"] == [{"node": "n5", "id": ""}]


def test_saving_an_id_again_changes_only_that_checkpoint(recorded):
    store = te.InMemoryCheckpointStore()
    for c in recorded:
        store.save(c)
    expected = [fields(c) for c in recorded]
    middle = recorded[20]
    middle.channel_values = {**middle.channel_values, "n": -1}
    store.save(middle)
    expected[20] = fields(middle)
    assert [fields(c) for c in reversed(store.list("long", 1000))] == expected
    assert store.load_by_id(recorded[21].id).channel_values["n"] == recorded[21].channel_values["n"]


def _set(name, value):
    return lambda c, saved: setattr(c, name, value)


def _renumber(c, saved):
    c.step = 99  # the metadata keeps the step it was written with


def _older_parent(c, saved):
    c.parent_id = saved[2].id


def _text_ids(c, saved):
    saved[4].id = c.parent_id = "text id"


@pytest.mark.parametrize("change", [
    _set("id", "ABCDEF0123456789ABCDEF0123456789"),
    _set("id", "0123456789abcdef0123456789abcde"),
    _set("parent_id", "p'0"),
    _set("parent_id", ""),
    _set("current_node", "nödé ✓"),  # a NUL in it is refused (test_checkpoint_store_rules)
    _set("next_nodes", ["x\0", "y"]),
    _set("next_nodes", []),
    _set("channel_values", [1, 2]),
    _set("channel_versions", {"n": "v1"}),
    _set("metadata", {"step": 5, "tasks": ["q"]}),
    _set("metadata", None),
    _set("barrier_state", {"join": {"a", "b"}}),
    _set("interrupt_phase", te.CheckpointPhase.NodeInterrupt),
    _renumber,
    _older_parent,
    _text_ids,
], ids=["upper-id", "short-id", "text-parent", "no-parent", "text-current", "nul-next", "no-next", "list-values",
        "text-versions", "other-metadata", "no-metadata", "barriers", "phase", "renumbered", "older-parent",
        "text-ids"])
def test_records_of_any_shape_read_back_whole(recorded, change):
    change(recorded[5], recorded)
    store = te.InMemoryCheckpointStore()
    for c in recorded:
        store.save(c)
    assert [fields(c) for c in reversed(store.list("long", 1000))] == [fields(c) for c in recorded]
    assert fields(store.load_by_id(recorded[5].id)) == fields(recorded[5])


def test_a_long_run_resumes_and_forks_from_any_checkpoint(definition):
    engine = te.GraphEngine.compile(definition, te.NodeContext())
    engine.set_checkpoint_store(te.InMemoryCheckpointStore())
    engine.run(te.RunConfig("t"))
    history = engine.get_state_history("t", 1000)
    assert [c.channel_values["n"] for c in history] == [STEPS, *range(STEPS, -1, -1)]
    picked = history[STEPS // 2 - 3]
    engine.fork("t", "f", picked.id)
    engine.update_state("f", {"n": 1000})
    forked = engine.get_state_history("f", 10)
    assert forked[1].metadata["forked_from"] == picked.id
    assert forked[0].channel_values == {**picked.channel_values, "n": 1000}
    assert engine.get_state_history("t", 1000)[STEPS // 2 - 3].channel_values == picked.channel_values


def test_sqlite_rows_hold_the_step_metadata_text(definition, tmp_path):
    path = tmp_path / "c.db"
    engine = te.GraphEngine.compile(definition, te.NodeContext(), te.SqliteCheckpointStore(str(path)))
    engine.run(te.RunConfig("s"))
    with sqlite3.connect(path) as db:
        rows = db.execute("SELECT metadata, step FROM tarvello_checkpoints ORDER BY seq").fetchall()
    run_id = json.loads(rows[1][0])["run_id"]
    assert run_id and len(rows) == STEPS + 2
    assert rows[0][0] == '{"step":0,"run_id":"%s","source":"input","tasks":[{"node":"n0","id":""}]}' % run_id
    for text, step in rows[1:]:
        tasks = [{"node": f"n{step}", "id": ""}] if step < STEPS else []
        assert text == json.dumps({"step": step, "run_id": run_id, "tasks": tasks}, separators=(",", ":"))


def test_a_thread_made_after_a_delete_keeps_only_its_own(recorded):
    store = te.InMemoryCheckpointStore()
    kept = te.Checkpoint()
    kept.id, kept.thread_id, kept.channel_values = te.Checkpoint.generate_id(), "kept", {"k": 1}
    store.save(kept)
    for c in recorded:
        store.save(c)
    store.delete_thread("long")
    later = te.Checkpoint()
    later.id, later.thread_id, later.channel_values = te.Checkpoint.generate_id(), "later", {"n": 7}
    store.save(later)
    assert all(store.load_by_id(c.id) is None for c in recorded) and store.list("long", 100) == []
    assert [c.channel_values for c in store.list("later", 100)] == [{"n": 7}]
    assert store.load_by_id(later.id).thread_id == "later" and store.load_latest("kept").channel_values == {"k": 1}


# Values of every kind a step may write; small ones are kept inside the records,
# the rest shared. Each must come back with its exact type.
KINDS = [None, True, False, 0, -1, 7, 2**63, 2**64 - 1, -2**63, 1.5, -0.0, 1e300, 1.0, "", "a\0b", "é€😀",
         "x" * 256, "y" * 257, [1], {"a": 1}]


class Kinds(te.GraphNode):
    """Step k writes the k-th value of KINDS; channel "once" gets a short string in the first step only."""

    def __init__(self, name):
        super().__init__()
        self.k = int(name[1:])

    def run(self, input):
        writes = [te.ChannelWrite("v", KINDS[self.k % len(KINDS)])]
        if self.k == 0:
            writes.append(te.ChannelWrite("once", "early"))
        return writes


def test_values_of_every_kind_read_back_with_their_types(node_type, chain):
    definition = {**chain(*[node_type(Kinds)] * (len(KINDS) + 20)),
                  "channels": {"v": {"default": 0}, "once": {"default": "d"}, "n": {"default": 3}}}

    def history(store):
        engine = te.GraphEngine.compile(definition, te.NodeContext(), store)
        engine.run(te.RunConfig("k"))
        return [(c.channel_values, c.channel_versions) for c in reversed(engine.get_state_history("k", 1000))]

    kept = history(te.InMemoryCheckpointStore())
    # repr tells True from 1 and 1.0 from 1.
    assert repr(kept) == repr(history(DictStore()))
    written = [values["v"] for values, _ in kept]
    assert repr(written[1:len(KINDS) + 1]) == repr(KINDS)
    assert {values["once"] for values, _ in kept[1:]} == {"early"}


def test_ids_stay_found_across_threads_and_deletes(recorded):
    store = te.InMemoryCheckpointStore()
    threads = {}
    for t in range(6):
        for c in recorded:
            copy = te.Checkpoint()
            copy.id, copy.thread_id, copy.step = te.Checkpoint.generate_id(), f"t{t}", c.step
            copy.channel_values = c.channel_values
            store.save(copy)
            threads.setdefault(copy.thread_id, []).append(copy.id)
    for gone in ("t1", "t4"):
        store.delete_thread(gone)
    for thread, ids in threads.items():
        found = [store.load_by_id(i) for i in ids]
        if thread in ("t1", "t4"):
            assert found == [None] * len(ids)
        else:
            assert [(c.id, c.thread_id) for c in found] == [(i, thread) for i in ids]
            assert [c.step for c in found] == [c.step for c in recorded]
