import pytest

from tarvello_engine import _tarvello as t

CP = t.CheckpointPhase


def test_checkpoint_defaults():
    c = t.Checkpoint()
    assert c.schema_version == 4 and c.interrupt_phase == CP.Completed
    assert (c.step, c.timestamp) == (0, 0)
    assert (c.id, c.thread_id, c.parent_id, c.current_node) == ("", "", "", "")
    assert c.next_nodes == [] and c.barrier_state == {}


def test_pending_write_defaults():
    w = t.PendingWrite()
    assert (w.task_id, w.task_path, w.node_name, w.step, w.timestamp) == ("", "", "", 0, 0)
    w.writes = [{"channel": "a", "value": 1}]
    assert w.writes == [{"channel": "a", "value": 1}]


def test_reads_are_copies():
    c = t.Checkpoint()
    c.metadata = {"a": 1}
    c.metadata["b"] = 2
    assert c.metadata == {"a": 1}
    c.next_nodes = ("x", "y")
    c.next_nodes.append("z")
    assert c.next_nodes == ["x", "y"]
    c.barrier_state = {"join": {"a", "b"}, "other": frozenset({"c"})}
    c.barrier_state["join"].add("q")
    assert c.barrier_state == {"join": {"a", "b"}, "other": {"c"}}


@pytest.mark.parametrize(
    "attr, value",
    [
        ("barrier_state", {"join": ["a"]}),
        ("barrier_state", [("join", {"a"})]),
        ("next_nodes", "abc"),
        ("interrupt_phase", 3),
        ("schema_version", -1),
        ("schema_version", 2**32),
        ("step", 2**63),
    ],
)
def test_wrong_values_are_refused(attr, value):
    c = t.Checkpoint()
    c.barrier_state = {"join": {"a"}}
    before = getattr(c, attr)
    with pytest.raises(TypeError):
        setattr(c, attr, value)
    assert getattr(c, attr) == before


def test_phase_and_fields():
    c = t.Checkpoint()
    c.interrupt_phase = CP.NodeInterrupt
    assert int(c.interrupt_phase) == 3
    c.step = -5
    assert c.step == -5
    assert CP(4) == CP.Updated and CP.After.value == 1
    assert not hasattr(t, "NodeInterrupt")


def test_generate_id():
    a, b = t.Checkpoint.generate_id(), t.Checkpoint.generate_id()
    assert isinstance(a, str) and a != b and len(a) == 32
