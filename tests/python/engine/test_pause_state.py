"""What a pause keeps while it waits and what its answer leaves: a failed
answer, the node cache, a correction made inside a subgraph's pause, the
state a UI polls, and the run's step limit."""
import sqlite3
import sys
from pathlib import Path

import pytest

import tarvello_engine as te

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _checkpoint_db import DictStore, fresh, open_store, pg_connect  # noqa: E402

S, E = te.START_NODE, te.END_NODE


def graph(nodes, edges, channels):
    return {"channels": channels, "nodes": {n: {"type": t} for n, t in nodes.items()},
            "edges": [{"from": a, "to": b} for a, b in edges]}


class Approve(te.GraphNode):
    def run(self, input):
        if input.ctx.resume_value is None:
            raise te.NodeInterrupt("approve?", {"amount": input.state.get("amount")})
        return [te.ChannelWrite("approved", input.ctx.resume_value)]


class Pay(te.GraphNode):
    def run(self, input):
        return [te.ChannelWrite("paid", input.state.get("amount"))]


class Done(te.GraphNode):
    def run(self, input):
        return [te.ChannelWrite("log", ["done"])]


class Boom(te.GraphNode):
    def run(self, input):
        raise RuntimeError("boom")


class Count(te.GraphNode):
    def run(self, input):
        return [te.ChannelWrite("count", (input.state.get("count") or 0) + 1)]


def orphan_writes(kind, store, tmp_path, thread):
    """Pending-write rows of the thread under an id no checkpoint of the store has."""
    ids = {c.id for c in store.list(thread, 1000)}
    if kind == "python":
        return [k for (t, k) in store.writes if t == thread and k not in ids]
    query = "SELECT parent_checkpoint_id FROM tarvello_checkpoint_writes WHERE thread_id = "
    if kind == "sqlite":
        with sqlite3.connect(tmp_path / "runs.db") as db:
            rows = db.execute(query + "?", (thread,)).fetchall()
    else:
        with pg_connect() as db:
            rows = db.execute(query + "%s", (thread,)).fetchall()
    return [r[0] for r in rows if r[0] not in ids]


@pytest.mark.parametrize("kind", ["memory", "sqlite", "postgres", "python"])
def test_an_answer_that_failed_after_its_first_step_keeps_its_mark(node_type, tmp_path, kind):
    """Approve and its finished sibling commit, then `boom` fails: the pause is
    not given back (the approval happened), and no write row is left that no
    checkpoint names."""
    store = open_store(kind, tmp_path)
    definition = graph({"approve": node_type(Approve), "done": node_type(Done), "boom": node_type(Boom)},
                       [(S, "approve"), (S, "done"), ("approve", "boom"), ("boom", E)],
                       {"approved": {}, "log": {"reducer": "append", "default": []}})
    engine = te.GraphEngine.compile(definition, te.NodeContext(), store)
    thread = fresh("t")
    assert engine.run(te.RunConfig(thread)).interrupted
    with pytest.raises(RuntimeError, match="boom"):
        engine.resume(thread, "yes")
    state = engine.get_state(thread)
    assert not state["interrupted"]
    assert state["channels"]["approved"]["value"] == "yes"
    with pytest.raises(RuntimeError, match="has no pending interrupt"):
        engine.resume(thread, "again")
    if kind != "memory":
        assert orphan_writes(kind, store, tmp_path, thread) == []


def test_a_reusable_cache_never_replays_an_answer(node_type):
    engine = te.GraphEngine.compile(graph({"approve": node_type(Approve)}, [(S, "approve"), ("approve", E)],
                                          {"approved": {}, "amount": {}}),
                                    te.NodeContext(), te.InMemoryCheckpointStore())
    engine.set_node_cache_enabled("approve", True, te.CacheScope.Reusable)
    assert engine.run(te.RunConfig("alice", {"amount": 7})).interrupted
    assert engine.resume("alice", "yes").output["channels"]["approved"] == "yes"
    bob = engine.run(te.RunConfig("bob", {"amount": 7}))
    assert bob.interrupted and bob.interrupt_value == {"amount": 7}


def nested(definition, levels):
    for _ in range(levels):
        definition = {"channels": definition["channels"],
                      "nodes": {"sub": {"type": "subgraph", "config": {"definition": definition}}},
                      "edges": [{"from": S, "to": "sub"}, {"from": "sub", "to": E}]}
    return definition


@pytest.mark.parametrize("levels", [0, 1, 2])
@pytest.mark.parametrize("store", [te.InMemoryCheckpointStore, DictStore], ids=["memory", "python"])
def test_a_correction_made_while_the_pause_waits_is_paid(node_type, levels, store):
    definition = graph({"approve": node_type(Approve), "pay": node_type(Pay)},
                       [(S, "approve"), ("approve", "pay"), ("pay", E)], {"amount": {}, "paid": {}, "approved": {}})
    engine = te.GraphEngine.compile(nested(definition, levels), te.NodeContext(), store())
    paused = engine.run(te.RunConfig("t", {"amount": 100}))
    assert paused.interrupted and paused.interrupt_value == {"amount": 100}
    engine.update_state("t", {"amount": 5})
    channels = engine.resume("t", "yes").output["channels"]
    assert (channels["amount"], channels["paid"], channels["approved"]) == (5, 5, "yes")


def test_get_state_shows_the_question_while_resume_would_answer_it(node_type):
    engine = te.GraphEngine.compile(graph({"approve": node_type(Approve)}, [(S, "approve"), ("approve", E)],
                                          {"approved": {}, "amount": {}}),
                                    te.NodeContext(), te.InMemoryCheckpointStore())
    engine.run(te.RunConfig("t"))
    engine.update_state("t", {"amount": 1})
    assert engine.get_state("t")["interrupted"]
    engine.fork("t", "t2")
    assert engine.get_state("t2")["interrupted"]
    engine.resume("t", "yes")
    assert not engine.get_state("t")["interrupted"]


@pytest.mark.parametrize("how", ["resume", "update_state then resume", "resume_from"])
def test_an_answer_keeps_the_step_limit_of_the_paused_run(node_type, how):
    count = node_type(Count)
    names = ["approve", *[f"n{i}" for i in range(8)]]
    path = [S, *names, E]
    nodes = {n: count for n in names[1:]}
    nodes["approve"] = node_type(Approve)
    engine = te.GraphEngine.compile(graph(nodes, zip(path, path[1:]), {"approved": {}, "amount": {}, "count": {}}),
                                    te.NodeContext(), te.InMemoryCheckpointStore())
    paused = engine.run(te.RunConfig("t", max_steps=3))
    assert paused.interrupted
    if how == "update_state then resume":
        engine.update_state("t", {"amount": 1})
    if how == "resume_from":
        done = engine.resume_from(te.RunConfig("t"), paused.checkpoint_id, "yes")
    else:
        done = engine.resume("t", "yes")
    assert done.status == te.RunStatus.StepLimit
    assert done.output["channels"]["count"] == 2


def test_a_fork_that_cannot_be_saved_leaves_no_writes(node_type):
    class Refusing(DictStore):
        def save(self, checkpoint):
            if checkpoint.thread_id == "copy":
                raise RuntimeError("disk full")
            super().save(checkpoint)

    store = Refusing()
    definition = graph({"approve": node_type(Approve), "done": node_type(Done)},
                       [(S, "approve"), (S, "done"), ("approve", E), ("done", E)],
                       {"approved": {}, "log": {"reducer": "append", "default": []}})
    engine = te.GraphEngine.compile(definition, te.NodeContext(), store)
    assert engine.run(te.RunConfig("t")).interrupted
    assert store.writes  # the finished sibling's write is held
    with pytest.raises(RuntimeError, match="disk full"):
        engine.fork("t", "copy")
    assert [key for key in store.writes if key[0] == "copy"] == []
