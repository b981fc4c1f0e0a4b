"""An answer belongs to the question the caller saw: when several nodes ask
in one step (or one after another), a resume answers the one that was shown,
and the run pauses again for the next with that node's own question."""
import sys
from pathlib import Path

import pytest

import tarvello_engine as te

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _checkpoint_db import DictStore  # noqa: E402

S, E = te.START_NODE, te.END_NODE
CHANNELS = {"answers": {"reducer": "append", "default": []}, "note": {}}


class Ask(te.GraphNode):
    """Asks about itself (or, as a Send target, about its item) until answered."""

    def run(self, input):
        who = input.state.get("k") or self.name
        if input.ctx.resume_value is None:
            raise te.NodeInterrupt(f"{who}?", {"about": who})
        return [te.ChannelWrite("answers", [f"{who}={input.ctx.resume_value}"])]


class Fan(te.GraphNode):
    def run(self, input):
        return [te.Send("ask", {"k": k}) for k in ("k1", "k2")]


def one_step(ask, fan):
    return {"channels": CHANNELS, "nodes": {"a": {"type": ask}, "b": {"type": ask}},
            "edges": [{"from": S, "to": "a"}, {"from": S, "to": "b"}, {"from": "a", "to": E}, {"from": "b", "to": E}]}


def one_after_the_other(ask, fan):
    return {"channels": CHANNELS, "nodes": {"a": {"type": ask}, "b": {"type": ask}},
            "edges": [{"from": S, "to": "a"}, {"from": "a", "to": "b"}, {"from": "b", "to": E}]}


def sends(ask, fan):
    return {"channels": CHANNELS, "nodes": {"fan": {"type": fan}, "ask": {"type": ask}},
            "edges": [{"from": S, "to": "fan"}, {"from": "ask", "to": E}]}


def in_a_subgraph(ask, fan):
    return {"channels": CHANNELS, "nodes": {"sub": {"type": "subgraph", "config": {"definition": one_step(ask, fan)}}},
            "edges": [{"from": S, "to": "sub"}, {"from": "sub", "to": E}]}


@pytest.fixture
def kinds(node_type):
    return node_type(Ask), node_type(Fan)


@pytest.mark.parametrize("update_between", [False, True], ids=["", "update_state-between"])
@pytest.mark.parametrize("store", [te.InMemoryCheckpointStore, DictStore], ids=["memory", "python"])
@pytest.mark.parametrize("workers", [1, 2])
@pytest.mark.parametrize("make, first, second", [
    (one_step, "a", "b"),
    (one_after_the_other, "a", "b"),
    (sends, "k1", "k2"),
    (in_a_subgraph, "a", "b"),
], ids=["one-step", "one-after-the-other", "send-x2", "subgraph"])
def test_each_question_gets_its_own_answer(kinds, make, first, second, workers, store, update_between):
    engine = te.GraphEngine.compile(make(*kinds), te.NodeContext(), store())
    engine.set_worker_count(workers)
    paused = engine.run(te.RunConfig("t"))
    assert paused.interrupted and paused.interrupt_value == {"about": first}
    if update_between:
        engine.update_state("t", {"note": "edited while paused"})

    again = engine.resume("t", "yes")
    # The answer went to the question shown; the other asks its own.
    assert again.interrupted and again.interrupt_value == {"about": second}
    done = engine.resume("t", "no")
    assert done.status == te.RunStatus.Completed
    assert sorted(done.output["channels"]["answers"]) == [f"{first}=yes", f"{second}=no"]
