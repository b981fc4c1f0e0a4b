"""Checkpoints share the values of channels that did not change; every
checkpoint still reads as its own state, through later steps, update_state and fork."""
import sys
from pathlib import Path

import pytest

import tarvello_engine as te

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _checkpoint_db import DictStore  # noqa: E402


class Step(te.GraphNode):
    """Appends its name to the log and counts; the big channel is never written."""

    def __init__(self, name):
        super().__init__()
        self.name = name

    def run(self, input):
        return [te.ChannelWrite("log", [self.name]), te.ChannelWrite("count", input.state.get("count") + 1)]


BIG = {"rows": [{"id": i, "text": "x" * 20} for i in range(50)]}


@pytest.fixture
def engine(node_type, chain):
    kind = node_type(Step)
    definition = chain(kind, kind, kind)
    definition["channels"] = {"log": {"reducer": "append", "default": []}, "count": {"default": 0},
                              "big": {"default": BIG}}
    engine = te.GraphEngine.compile(definition, te.NodeContext())
    engine.set_checkpoint_store(te.InMemoryCheckpointStore())
    engine.run(te.RunConfig("t"))
    return engine


def values(checkpoint):
    return {name: checkpoint.channel_values[name] for name in ("log", "count", "big")}


def test_each_checkpoint_keeps_its_own_values_through_later_steps(engine):
    history = list(reversed(engine.get_state_history("t")))
    logs = [c.channel_values["log"] for c in history]
    # In-place appends of later steps never reach an earlier checkpoint.
    final = ["n0", "n1", "n2"]
    assert all(log == final[:len(log)] for log in logs) and [len(log) for log in logs] == sorted(map(len, logs))
    assert {len(log) for log in logs} == {0, 1, 2, 3}
    counts = [c.channel_values["count"] for c in history]
    assert counts == sorted(counts) and counts[-1] == 3
    assert all(c.channel_values["big"] == BIG for c in history)
    versions = [c.channel_versions["log"] for c in history]
    assert all(logs[i] == logs[i + 1] for i in range(len(history) - 1) if versions[i] == versions[i + 1])


def test_update_state_and_fork_keep_shared_values_and_change_only_their_own(engine):
    before = values(engine.get_state_history("t")[0])
    engine.update_state("t", {"count": 100})
    engine.fork("t", "f")
    engine.update_state("f", {"log": ["forked"], "big": {"rows": []}})

    original, updated = engine.get_state_history("t")[1], engine.get_state_history("t")[0]
    assert values(original) == before
    assert values(updated) == dict(before, count=100)
    forked = engine.get_state_history("f")[0]
    assert values(forked) == {"log": before["log"] + ["forked"], "count": 100, "big": {"rows": []}}
    assert values(engine.get_state_history("t")[0]) == dict(before, count=100)


def test_a_resumed_run_starts_from_the_values_and_leaves_the_checkpoint_alone(engine):
    latest = engine.get_state_history("t")[0]
    kept = values(latest)
    engine.run(te.RunConfig("t"))  # a new run on the thread continues from its state
    assert values(engine.get_state_history("t", 50)[-1]) is not None
    again = [c for c in engine.get_state_history("t", 50) if c.id == latest.id]
    assert len(again) == 1 and values(again[0]) == kept


def test_channel_values_assigned_by_hand_round_trip():
    checkpoint = te.Checkpoint()
    assert checkpoint.channel_values is None
    checkpoint.channel_values = {"a": [1, {"b": None}], "c": "d"}
    assert checkpoint.channel_values == {"a": [1, {"b": None}], "c": "d"}
    checkpoint.channel_values = [1, 2]
    assert checkpoint.channel_values == [1, 2]
    store = te.InMemoryCheckpointStore()
    checkpoint.id, checkpoint.thread_id, checkpoint.channel_values = "c1", "t", {"x": 1}
    store.save(checkpoint)
    checkpoint.channel_values = {"x": 2}
    assert store.load_by_id("c1").channel_values == {"x": 1}


# DictStore keeps the very objects the engine hands it.
@pytest.mark.parametrize("store", [te.InMemoryCheckpointStore, DictStore])
def test_every_run_starts_from_the_declared_defaults(node_type, chain, store):
    kind = node_type(Step)
    definition = chain(kind, kind)
    definition["channels"] = {"log": {"reducer": "append", "default": ["seed"]}, "count": {"default": 0},
                              "big": {"default": BIG}}
    engine = te.GraphEngine.compile(definition, te.NodeContext())
    engine.set_checkpoint_store(store())
    engine.run(te.RunConfig("a"))
    engine.run(te.RunConfig("b"))
    engine.update_state("a", {"log": ["more"], "big": {"rows": []}})
    for thread in ("a", "b"):
        first = engine.get_state_history(thread)[-1]
        assert values(first) == {"log": ["seed"], "count": 0, "big": BIG}
        assert first.channel_versions == {"log": 0, "count": 0, "big": 0}
    latest = engine.get_state("a")["channels"]
    assert latest["log"] == {"value": ["seed", "n0", "n1", "more"], "version": 3}
    assert latest["big"] == {"value": {"rows": []}, "version": 1}
    assert values(engine.get_state_history("b")[0]) == {"log": ["seed", "n0", "n1"], "count": 2, "big": BIG}
    # Each checkpoint names its parent, the one saved before it on the thread.
    history = engine.get_state_history("a")
    assert [c.parent_id for c in history[:-1]] == [c.id for c in history[1:]]


def test_versions_given_by_hand_are_kept_as_given():
    checkpoint = te.Checkpoint()
    assert checkpoint.channel_versions is None
    for given in ({"a": "v1", "b": [1, 2]}, 7, {"x": 3}):
        checkpoint.channel_versions = given
        assert checkpoint.channel_versions == given
    store = te.InMemoryCheckpointStore()
    checkpoint.id, checkpoint.thread_id, checkpoint.channel_values = "c1", "t", {"x": 1}
    store.save(checkpoint)
    checkpoint.channel_versions = {"x": 9}
    assert store.load_by_id("c1").channel_versions == {"x": 3}


def test_a_checkpoint_saved_by_hand_resumes_with_its_versions(node_type, chain):
    kind = node_type(Step)
    definition = chain(kind)
    definition["channels"] = {"log": {"reducer": "append", "default": []}, "count": {"default": 0},
                              "big": {"default": BIG}}
    engine = te.GraphEngine.compile(definition, te.NodeContext())
    store = te.InMemoryCheckpointStore()
    engine.set_checkpoint_store(store)
    hand = te.Checkpoint()
    hand.id, hand.thread_id = te.Checkpoint.generate_id(), "h"
    hand.channel_values = {"count": 5}
    hand.channel_versions = {"count": 2}
    store.save(hand)
    engine.update_state("h", {"log": ["x"]})
    channels = engine.get_state("h")["channels"]
    assert channels["count"] == {"value": 5, "version": 2}
    assert channels["log"] == {"value": ["x"], "version": 1}
    assert channels["big"] == {"value": BIG, "version": 0}
    updated = engine.get_state_history("h")[0]
    assert list(updated.channel_values) == list(updated.channel_versions) == ["count", "log", "big"]
    assert store.load_by_id(hand.id).channel_values == {"count": 5}


def test_saving_an_id_again_replaces_that_checkpoint():
    store = te.InMemoryCheckpointStore()
    for thread, value in (("t", 1), ("t", 2)):
        c = te.Checkpoint()
        c.id, c.thread_id, c.channel_values = "same", thread, {"x": value}
        store.save(c)
    other = te.Checkpoint()
    other.id, other.thread_id = "other", "t"
    store.save(other)
    assert store.load_by_id("same").channel_values == {"x": 2}
    assert [c.id for c in store.list("t", 10)] == ["other", "same"]
    store.delete_thread("t")
    assert store.load_by_id("same") is None and store.load_by_id("other") is None and store.list("t", 10) == []


class Keeper(te.GraphNode):
    """Returns writes it keeps (or shares with a result it keeps) in the shape asked for."""

    def __init__(self, name, shape):
        super().__init__()
        self.name, self.shape = name, shape
        self.write = te.ChannelWrite("log", [name])
        self.result = te.NodeResult(writes=[te.ChannelWrite("log", [name])])
        self.view = self.result.writes[0]

    def run(self, input):
        if self.shape == "kept write":
            return self.write
        if self.shape == "kept write in a new list":
            return [self.write]
        if self.shape == "kept list":
            return self.kept_list
        if self.shape == "kept result":
            return self.result
        # A new result whose write a kept view also reaches.
        fresh = te.NodeResult(writes=[te.ChannelWrite("log", [self.name])])
        self.view = fresh.writes[0]
        return fresh

    @property
    def kept_list(self):
        if not hasattr(self, "_list"):
            self._list = [te.ChannelWrite("log", [self.name])]
        return self._list


@pytest.mark.parametrize("shape", ["kept write", "kept write in a new list", "kept list", "kept result",
                                   "new result with a kept view"])
def test_writes_a_node_keeps_are_written_again_unchanged(node_type, chain, shape):
    kind = node_type(Keeper, shape)
    definition = chain(kind, kind)
    definition["channels"] = {"log": {"reducer": "append", "default": []}}
    engine = te.GraphEngine.compile(definition, te.NodeContext())
    for _ in range(3):
        assert engine.run(te.RunConfig("t")).output["channels"]["log"] == ["n0", "n1"]


def test_runs_leave_their_input_and_earlier_results_as_they_were(node_type, chain):
    kind = node_type(Step)
    definition = chain(kind, kind)
    definition["channels"] = {"log": {"reducer": "append", "default": []}, "count": {"default": 0},
                              "big": {}}
    engine = te.GraphEngine.compile(definition, te.NodeContext())
    engine.set_checkpoint_store(te.InMemoryCheckpointStore())
    config = te.RunConfig("t", {"log": ["given"], "big": BIG})
    first = engine.run(config)
    second = engine.run(config)
    assert config.input == {"log": ["given"], "big": BIG}
    for result in (first, second):
        assert result.output["channels"] == {"log": ["given", "n0", "n1"], "count": 2, "big": BIG}
    assert engine.get_state("t")["channels"]["big"] == {"value": BIG, "version": 1}
    assert values(engine.get_state_history("t")[-1]) == {"log": ["given"], "count": 0, "big": BIG}
