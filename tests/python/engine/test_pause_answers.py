"""One answer, only to the node that asked, once, on every path: a late second
answer, an answer for a checkpoint that holds no question, the recovery after
a process died holding its claim, and forks of a paused state. On every store,
for a plain graph and for the same graph one and two subgraphs down.

The graph: `ask` pauses while its sibling `email` finishes in the same step;
then `pack` (slow on demand) and `ship`, which asks a question of its own."""
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import tarvello_engine as te

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _checkpoint_db import fresh, open_store, pg_uri  # noqa: E402
from support import child_env  # noqa: E402

S, E = te.START_NODE, te.END_NODE
CHANNELS = {"answers": {"reducer": "append", "default": []}, "note": {}}

EFFECTS = []  # (node, answer seen) for every side effect
SEEN = []  # (node, resume_value) for every call that saw an answer
PACKING = threading.Event()  # set when pack starts
PACK_MAY_END = threading.Event()  # pack waits for it while set up to (see SLOW)
SLOW = [False]
DIE = [None]  # when set: called by an answered `ask` before it acts


class Step(te.GraphNode):
    def run(self, input):
        answer = input.ctx.resume_value
        if answer is not None:
            SEEN.append((self.name, answer))
        if self.name in ("ask", "ship") and answer is None:
            raise te.NodeInterrupt(f"{self.name}?", {"node": self.name})
        if self.name == "ask" and DIE[0]:
            DIE[0]()
        if self.name == "pack" and SLOW[0]:
            PACKING.set()
            PACK_MAY_END.wait(30)
        EFFECTS.append((self.name, answer))
        return [te.ChannelWrite("answers", [f"{self.name}={answer}"])]


def plain(step):
    nodes = {name: {"type": step} for name in ("ask", "email", "pack", "ship")}
    edges = [(S, "ask"), (S, "email"), ("ask", "pack"), ("email", "pack"), ("pack", "ship"), ("ship", E)]
    return {"channels": CHANNELS, "nodes": nodes, "edges": [{"from": a, "to": b} for a, b in edges]}


def nested(definition, levels):
    for _ in range(levels):
        definition = {"channels": CHANNELS, "nodes": {"sub": {"type": "subgraph", "config": {"definition": definition}}},
                      "edges": [{"from": S, "to": "sub"}, {"from": "sub", "to": E}]}
    return definition


@pytest.fixture
def setup(node_type, tmp_path, request):
    kind, levels = request.param
    EFFECTS.clear()
    SEEN.clear()
    PACKING.clear()
    PACK_MAY_END.clear()
    SLOW[0] = False
    DIE[0] = None
    store = open_store(kind, tmp_path)
    engine = te.GraphEngine.compile(nested(plain(node_type(Step)), levels), te.NodeContext(), store)
    thread = fresh("t")
    paused = engine.run(te.RunConfig(thread))
    assert paused.interrupted and paused.interrupt_value == {"node": "ask"}
    assert EFFECTS == [("email", None)]
    EFFECTS.clear()
    return engine, store, thread, paused


def refused(call, engine, thread, text="has no pending interrupt"):
    """The call raises the refusal and saves nothing."""
    before = len(engine.get_state_history(thread))
    with pytest.raises(RuntimeError, match=text):
        call()
    assert len(engine.get_state_history(thread)) == before


def while_packing(engine, thread, answer, second):
    """`answer` runs in a thread; `second` is called while pack runs."""
    SLOW[0] = True
    results = []
    worker = threading.Thread(target=lambda: results.append(answer()))
    worker.start()
    assert PACKING.wait(30)
    try:
        refused(second, engine, thread)
    finally:
        PACK_MAY_END.set()
        worker.join(60)
    return results[0]


def late_resume(engine, store, thread, paused):
    return while_packing(engine, thread, lambda: engine.resume(thread, "yes"), lambda: engine.resume(thread, "yes"))


def resume_from_pause_being_answered(engine, store, thread, paused):
    return while_packing(engine, thread, lambda: engine.resume(thread, "yes"),
                         lambda: engine.resume_from(te.RunConfig(thread), paused.checkpoint_id, "yes"))


def resume_from_no_pause(engine, store, thread, paused):
    first = engine.get_state_history(thread)[-1]
    assert first.interrupt_phase == te.CheckpointPhase.Before
    refused(lambda: engine.resume_from(te.RunConfig(thread), first.id, "yes"), engine, thread, "holds no question")
    assert EFFECTS == [] and SEEN == []
    return engine.resume(thread, "yes")


def died_after_claim(engine, store, thread, paused):
    """The answering process dies once its claim is saved: the store keeps what it had then."""
    kept = []

    def die():
        for c in reversed(engine.get_state_history(thread)):
            kept.append((c, list(store.get_writes(thread, c.id))))
        raise RuntimeError("the process died")

    DIE[0] = die
    with pytest.raises(RuntimeError, match="the process died"):
        engine.resume(thread, "yes")
    DIE[0] = None
    store.delete_thread(thread)
    for c, writes in kept:
        store.save(c)
        for w in writes:
            store.put_writes(thread, c.id, w)
    claim = kept[-1][0]
    assert claim.parent_id == paused.checkpoint_id
    SEEN.clear()
    refused(lambda: engine.resume(thread, "yes"), engine, thread)
    # An answer for the claim answers exactly the pause it claimed.
    return engine.resume_from(te.RunConfig(thread), claim.id, "yes")


def fork_after_update(engine, store, thread, paused):
    engine.update_state(thread, {"note": "edited"})
    forked = engine.fork(thread, thread + "-fork")
    assert forked
    return engine.resume(thread + "-fork", "yes")


def fork_of_claim(engine, store, thread, paused):
    engine.resume(thread, "yes")
    claim = next(c for c in engine.get_state_history(thread) if c.parent_id == paused.checkpoint_id)
    EFFECTS.clear()
    SEEN.clear()
    engine.fork(thread, thread + "-fork", claim.id)
    return engine.resume(thread + "-fork", "yes")


def note_of(engine, thread):
    return engine.get_state(thread)["channels"]["note"]["value"]


def update_before_answer(engine, store, thread, paused):
    """An update made while the pause waits goes with its answer, whichever
    checkpoint the answer names; a second answer meanwhile is refused."""
    engine.update_state(thread, {"note": "edited"})
    result = while_packing(engine, thread, lambda: engine.resume_from(te.RunConfig(thread), paused.checkpoint_id, "yes"),
                           lambda: engine.resume_from(te.RunConfig(thread), paused.checkpoint_id, "yes-2"))
    assert note_of(engine, thread) == "edited"
    return result


def update_during_answer(engine, store, thread, paused):
    """An update made while the answer runs waits for it and is made on what
    it left; an answer of the same pause meanwhile is refused."""
    SLOW[0] = True
    results, updated = [], threading.Event()
    worker = threading.Thread(target=lambda: results.append(engine.resume(thread, "yes")))
    worker.start()
    assert PACKING.wait(30)
    updater = threading.Thread(target=lambda: (engine.update_state(thread, {"note": "edited"}), updated.set()))
    try:
        updater.start()
        refused(lambda: engine.resume_from(te.RunConfig(thread), paused.checkpoint_id, "yes-2"), engine, thread)
        assert not updated.wait(0.1)
    finally:
        PACK_MAY_END.set()
        worker.join(60)
        updater.join(60)
    assert updated.is_set() and note_of(engine, thread) == "edited"
    assert engine.get_state(thread)["interrupted"]  # `ship` still asks
    return results[0]


def update_after_answer(engine, store, thread, paused):
    result = engine.resume(thread, "yes")
    engine.update_state(thread, {"note": "edited"})
    assert note_of(engine, thread) == "edited" and engine.get_state(thread)["interrupted"]
    return result


STORES = ["memory", "sqlite", "postgres", "python"]
SHAPES = {"plain": 0, "subgraph": 1, "subgraph-2": 2}


@pytest.mark.parametrize("setup", [(k, n) for k in STORES for n in SHAPES.values()],
                         ids=[f"{k}-{s}" for k in STORES for s in SHAPES], indirect=True)
@pytest.mark.parametrize("scenario", [late_resume, resume_from_pause_being_answered, resume_from_no_pause,
                                      died_after_claim, fork_after_update, fork_of_claim, update_before_answer,
                                      update_during_answer, update_after_answer],
                         ids=lambda f: f.__name__)
def test_one_answer_to_the_node_that_asked(setup, scenario):
    result = scenario(*setup)
    # The answer reached `ask` alone; `email` finished before the pause and
    # does not run again; `ship` asks its own question.
    assert result.interrupted and result.interrupt_value == {"node": "ship"}
    assert EFFECTS == [("ask", "yes"), ("pack", None)]
    assert SEEN == [("ask", "yes")]


# The first answer in another process, on the same durable store: `pack` waits
# for the file "go" and says it started with the file "packing".
CHILD = """
import os, sys, time
import tarvello_engine as te
kind, where, thread, flags = sys.argv[1:5]
ran = []


class Step(te.GraphNode):
    def run(self, input):
        if self.name in ("pay", "ship") and input.ctx.resume_value is None:
            raise te.NodeInterrupt(self.name + "?", {"node": self.name})
        if self.name == "pack":
            open(os.path.join(flags, "packing"), "w").close()
            until = time.monotonic() + 30
            while not os.path.exists(os.path.join(flags, "go")) and time.monotonic() < until:
                time.sleep(0.01)
        ran.append(self.name)
        return []


te.NodeFactory.register_type("late_step", lambda name, config, ctx: Step(name))
path = [te.START_NODE, "pay", "pack", "ship", te.END_NODE]
definition = {"nodes": {n: {"type": "late_step"} for n in path[1:-1]},
              "edges": [{"from": a, "to": b} for a, b in zip(path, path[1:])]}
store = te.SqliteCheckpointStore(where) if kind == "sqlite" else te.PostgresCheckpointStore(where, 1)
engine = te.GraphEngine.compile(definition, te.NodeContext(), store)
if sys.argv[5] == "run":
    print(engine.run(te.RunConfig(thread)).interrupt_value["node"])
else:
    result = engine.resume(thread, "yes-pay")
    print(result.interrupt_value["node"], ",".join(ran))
"""


@pytest.mark.parametrize("kind", ["sqlite", "postgres"])
def test_a_late_second_resume_in_another_process_is_refused(kind, tmp_path):
    where = str(tmp_path / "runs.db") if kind == "sqlite" else pg_uri()
    thread = fresh("late")

    def child(what):
        return subprocess.Popen([sys.executable, "-c", CHILD, kind, where, thread, str(tmp_path), what],
                                env=child_env(), stdout=subprocess.PIPE, text=True)

    started = child("run")
    assert started.communicate(timeout=60)[0].strip() == "pay"
    first = child("resume")
    try:
        deadline = time.monotonic() + 30
        while not (tmp_path / "packing").exists() and time.monotonic() < deadline:
            time.sleep(0.01)
        late = subprocess.run([sys.executable, "-c", CHILD, kind, where, thread, str(tmp_path), "resume"],
                              env=child_env(), capture_output=True, text=True, timeout=60)
        assert late.returncode != 0 and "has no pending interrupt" in late.stderr, late.stderr
    finally:
        (tmp_path / "go").touch()
        out = first.communicate(timeout=60)[0].strip()
    assert out == "ship pay,pack"
