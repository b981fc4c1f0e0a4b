"""A thread has one holder at a time, wherever its callers are: a run or an
answer of a durable store's thread holds it in the database itself, so an
update, a fork, a resume_if_exists run, a resume_from of the latest checkpoint
or a second answer made meanwhile, through the same store object, another one
on the same database, or another process, waits for it and is kept, or is
refused having changed nothing; it never lands beside the run, reported as
done and lost. A holder that dies (kill -9) lets go of the thread at once."""
import json
import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import tarvello_engine as te
from support import agent_graph, child_env
from tarvello_engine import _tarvello as t

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "peers"))
from _checkpoint_db import fresh, pg_uri  # noqa: E402
from fake_vendor_pytest import _vendor_process, vendor  # noqa: E402,F401

# Shared by this process and the children that make the call from another.
SCENE = r'''
import json, os, threading, time
import tarvello_engine as te

S, E = te.START_NODE, te.END_NODE
MARK = [None]        # a file made as the call is made (by another process)
CALLED = threading.Event()  # the same, in this process
STARTED = threading.Event()  # the slow node has started


def call_made():
    return CALLED.is_set() or (MARK[0] is not None and os.path.exists(MARK[0]))


class Step(te.GraphNode):
    """Counts and logs; "ask" asks once, "b" and "pack" last until the call
    has been made, and a moment more, so that the call meets the run."""

    def run(self, input):
        writes = [te.ChannelWrite("log", [self.name])]
        if self.name == "ask":
            answer = input.ctx.resume_value or input.state.get("approved")
            if answer is None:
                raise te.NodeInterrupt("pay?", {})
            return writes + [te.ChannelWrite("approved", answer)]
        if self.name in ("b", "pack"):
            STARTED.set()
            until = time.monotonic() + float(os.environ.get("HOLD_SLOW_FOR", "20"))
            while not call_made() and time.monotonic() < until:
                time.sleep(0.005)
            time.sleep(0.3)
        return writes + [te.ChannelWrite("count", input.state.get("count") + 1)]


te.NodeFactory.register_type("hold_step", lambda name, config, ctx: Step(name))


def graph(edges):
    names = sorted({n for edge in edges for n in edge} - {S, E})
    return {"channels": {"log": {"reducer": "append", "default": []}, "count": {"default": 0}, "approved": {},
                         "note": {}},
            "nodes": {n: {"type": "hold_step"} for n in names},
            "edges": [{"from": a, "to": b} for a, b in edges]}


GRAPHS = {"run": graph([(S, "a"), ("a", "b"), ("b", "c"), ("c", E)]),
          "answer": graph([(S, "ask"), ("ask", "pack"), ("pack", E)])}


def open_store(kind, where):
    return te.SqliteCheckpointStore(where) if kind == "sqlite" else te.PostgresCheckpointStore(where, 2)


def make_call(engine, call, thread):
    """The call, marked as made just before it is made; its error, if any."""
    latest = engine.get_state(thread)["checkpoint_id"]
    CALLED.set()
    if MARK[0]:
        open(MARK[0], "w").close()
    try:
        if call == "update_state":
            engine.update_state(thread, {"note": "kept"})
        elif call == "fork":
            engine.fork(thread, thread + "-fork")
        elif call == "resume_if_exists":
            engine.run(te.RunConfig(thread, resume_if_exists=True))
        elif call == "resume_from_latest":
            engine.resume_from(te.RunConfig(thread), latest)
        else:
            engine.resume(thread, "again")
    except RuntimeError as error:
        return str(error)
    return None
'''

namespace = {}
exec(compile(SCENE, "<thread holds>", "exec"), namespace)

CHILD = SCENE + r'''
import sys
kind, where, what, call, thread, MARK[0] = sys.argv[1:7]
engine = te.GraphEngine.compile(GRAPHS[what], te.NodeContext(), open_store(kind, where))
print(json.dumps({"error": make_call(engine, call, thread)}))
'''

CALLS = ["update_state", "fork", "resume_if_exists", "resume_from_latest", "second_answer"]
STORES = ["sqlite", "postgres"]


def where_for(kind, tmp_path):
    return str(tmp_path / "holds.db") if kind == "sqlite" else pg_uri()


def one_line(history):
    """Newest first: each checkpoint's parent is the one saved before it."""
    return all(newer.parent_id == older.id for newer, older in zip(history, history[1:]))


def in_thread(fn):
    out = []
    worker = threading.Thread(target=lambda: out.append(fn()))
    worker.start()
    return worker, out


@pytest.fixture
def scene(tmp_path):
    """(kind, where, engine, thread, started run) for one case; the run
    (or the answer) of the thread is going on in this process when the
    test gets it."""
    namespace["CALLED"].clear()
    namespace["STARTED"].clear()
    namespace["MARK"][0] = None

    def make(kind, what):
        where = where_for(kind, tmp_path)
        engine = te.GraphEngine.compile(namespace["GRAPHS"][what], te.NodeContext(),
                                        namespace["open_store"](kind, where))
        thread = fresh(f"hold-{what}")
        if what == "answer":
            assert engine.run(te.RunConfig(thread)).interrupted
            going = lambda: engine.resume(thread, "yes")  # noqa: E731
        else:
            going = lambda: engine.run(te.RunConfig(thread))  # noqa: E731
        worker, result = in_thread(going)
        assert namespace["STARTED"].wait(30)
        return where, engine, thread, worker, result

    return make


@pytest.mark.parametrize("kind", STORES)
@pytest.mark.parametrize("what", ["run", "answer"])
@pytest.mark.parametrize("caller", ["same store", "second store", "second process"])
@pytest.mark.parametrize("call", CALLS)
def test_a_call_meets_the_thread_held_by_a_run(call, caller, what, kind, scene, tmp_path):
    where, engine, thread, worker, result = scene(kind, what)
    if caller == "second process":
        mark = str(tmp_path / "called")
        namespace["MARK"][0] = mark  # the run here sees the call the child makes
        out = subprocess.run([sys.executable, "-c", CHILD, kind, where, what, call, thread, mark],
                             env=child_env(), capture_output=True, text=True, timeout=120)
        assert out.returncode == 0, out.stderr
        error = json.loads(out.stdout.strip().splitlines()[-1])["error"]
    else:
        other = engine if caller == "same store" else te.GraphEngine.compile(
            namespace["GRAPHS"][what], te.NodeContext(), namespace["open_store"](kind, where))
        error = namespace["make_call"](other, call, thread)
    worker.join(60)
    assert not worker.is_alive() and result and result[0].status == te.RunStatus.Completed
    state, history = engine.get_state(thread), engine.get_state_history(thread, 100)
    # Never beside the run: the thread's history is one line, and the run's
    # steps are each in it once.
    assert one_line(history), [(c.id, c.parent_id) for c in history]
    nodes = ["a", "b", "c"] if what == "run" else ["ask", "pack"]
    channels = state["channels"]
    if call in ("resume_from_latest", "second_answer"):
        # Refused, having changed nothing: the run's own checkpoints alone.
        expected = "went on from checkpoint" if call == "resume_from_latest" else "has no pending interrupt"
        assert error is not None and expected in error, error
        assert channels["log"]["value"] == nodes
        assert history[0].interrupt_phase == te.CheckpointPhase.Completed
        return
    # Waited for the run, and kept: made on what the run left.
    assert error is None, error
    if call == "update_state":
        assert channels["note"]["value"] == "kept" and channels["log"]["value"] == nodes
        assert history[0].interrupt_phase == te.CheckpointPhase.Updated
        assert history[1].interrupt_phase == te.CheckpointPhase.Completed
    elif call == "fork":
        forked = engine.get_state(thread + "-fork")["channels"]
        assert forked["log"]["value"] == nodes and forked["count"]["value"] == channels["count"]["value"]
    else:
        assert channels["log"]["value"] == nodes * 2


@pytest.mark.parametrize("kind", STORES)
@pytest.mark.parametrize("forked", [False, True], ids=["alone", "with a forked child"])
def test_killing_the_holder_frees_the_thread(kind, forked, tmp_path):
    # A run in another process holds the thread; an update here waits for it.
    # The holder is killed (no exit, no cleanup): the thread is free at once,
    # and the update is made on what the run had saved, even while a child
    # the holder forked mid-run (and that keeps copies of its files) lives on.
    where, thread = where_for(kind, tmp_path), fresh("killed")
    started = tmp_path / "started"
    holder = SCENE + r'''
import sys
kind, where, thread, started, forked = sys.argv[1:6]
class Mark(te.GraphNode):
    def run(self, input):
        if forked == "True" and os.fork() == 0:
            time.sleep(600)  # a child that lives on, touching nothing
            os._exit(0)
        open(started, "w").close()
        time.sleep(600)
te.NodeFactory.register_type("hold_forever", lambda name, config, ctx: Mark(name))
definition = graph([(S, "a"), ("a", "b"), ("b", E)])
definition["nodes"]["b"] = {"type": "hold_forever"}
te.GraphEngine.compile(definition, te.NodeContext(), open_store(kind, where)).run(te.RunConfig(thread))
'''
    child = subprocess.Popen([sys.executable, "-c", holder, kind, where, thread, str(started), str(forked)],
                             env=child_env(), start_new_session=True)
    try:
        until = time.monotonic() + 60
        while not started.exists():
            assert child.poll() is None and time.monotonic() < until
            time.sleep(0.01)
        engine = te.GraphEngine.compile(namespace["GRAPHS"]["run"], te.NodeContext(),
                                        namespace["open_store"](kind, where))
        worker, result = in_thread(lambda: engine.update_state(thread, {"note": "after"}) or time.monotonic())
        time.sleep(0.5)
        assert worker.is_alive()  # waiting for the holder
        killed = time.monotonic()
        os.kill(child.pid, signal.SIGKILL)
        worker.join(30)
        assert result, "the update never ended"
        # Freed within the waiter's poll, far from the 30 s an update waits.
        assert result[0] - killed < 3, result[0] - killed
    finally:
        os.killpg(child.pid, signal.SIGKILL)  # the forked child too
        child.wait()
    channels = engine.get_state(thread)["channels"]
    assert channels["note"]["value"] == "after" and channels["log"]["value"] == ["a"]


FORKING_HOLDER = SCENE + r'''
import gc, sys
kind, where, thread, MARK[0], forked, action = sys.argv[1:7]
engine = te.GraphEngine.compile(GRAPHS["run"], te.NodeContext(), open_store(kind, where))
done = []
runner = threading.Thread(target=lambda: done.append(engine.run(te.RunConfig(thread)).status.name))
runner.start()
assert STARTED.wait(30)
pid = os.fork()
if pid == 0:
    if action == "use":
        # The parent's hold holds the thread for the child as for anyone.
        waiting = threading.Thread(target=lambda: engine.update_state(thread, {"note": "from the child"}),
                                   daemon=True)
        waiting.start()
        waiting.join(1)
        os._exit(0 if waiting.is_alive() else 1)
    if action == "os_exit":
        os._exit(0)
    engine = None  # dropped, then the interpreter's whole exit
    gc.collect()
    sys.exit(0)
_, status = os.waitpid(pid, 0)
open(forked, "w").write(str(os.waitstatus_to_exitcode(status)))
runner.join(60)
print(json.dumps(done))
'''


@pytest.mark.parametrize("kind", STORES)
@pytest.mark.parametrize("action", ["use", "exit", "os_exit"])
def test_a_forked_child_leaves_the_parents_hold_whole(kind, action, tmp_path):
    # A run holds the thread; its process forks a child that uses the engine
    # it inherited, or ends (its interpreter's whole exit, or os._exit). The
    # parent's hold is the parent's: the child neither goes through it nor
    # lets go of it, so an update made from elsewhere after the child ended
    # still waits for the run, and is kept after it.
    where, thread = where_for(kind, tmp_path), fresh("forked")
    mark, forked = tmp_path / "called", tmp_path / "forked"
    holder = subprocess.Popen([sys.executable, "-c", FORKING_HOLDER, kind, where, thread, str(mark), str(forked),
                               action], env=child_env(), stdout=subprocess.PIPE, text=True)
    try:
        until = time.monotonic() + 60
        while not (forked.exists() and forked.read_text()):
            assert holder.poll() is None and time.monotonic() < until
            time.sleep(0.01)
        assert forked.read_text() == "0"  # the child ended at once (and, used, found the thread held)
        engine = te.GraphEngine.compile(namespace["GRAPHS"]["run"], te.NodeContext(),
                                        namespace["open_store"](kind, where))
        worker, result = in_thread(lambda: engine.update_state(thread, {"note": "after"}))
        worker.join(0.5)
        assert worker.is_alive()  # still held by the run
        mark.touch()
        worker.join(30)
        assert not worker.is_alive()
        out, _ = holder.communicate(timeout=60)
    finally:
        if holder.poll() is None:
            holder.kill()
            holder.wait()
    assert holder.returncode == 0 and json.loads(out) == ["Completed"]
    channels = engine.get_state(thread)["channels"]
    assert channels["note"]["value"] == "after" and channels["log"]["value"] == ["a", "b", "c"]
    assert one_line(engine.get_state_history(thread, 100))


@pytest.mark.parametrize("kind", ["memory", "sqlite", "postgres"])
def test_delete_thread_waits_for_a_run_of_the_thread(kind, tmp_path):
    # A delete made while a run of the thread goes on is made once the run
    # has ended: the run never writes the deleted thread again.
    namespace["CALLED"].clear()
    namespace["STARTED"].clear()
    store = te.InMemoryCheckpointStore() if kind == "memory" else namespace["open_store"](kind,
                                                                                       where_for(kind, tmp_path))
    engine = te.GraphEngine.compile(namespace["GRAPHS"]["run"], te.NodeContext(), store)
    thread = fresh("deleted")
    worker, result = in_thread(lambda: engine.run(te.RunConfig(thread)))
    assert namespace["STARTED"].wait(30)
    namespace["CALLED"].set()
    store.delete_thread(thread)
    worker.join(60)
    assert result and result[0].status == te.RunStatus.Completed
    assert store.list(thread) == [] and engine.get_state(thread) is None


# --- a run's own thread, from inside the run ---------------------------------------

OWN = "is the thread of the run this call is made from"


class Refused:
    """What an update of the run's own thread said, and how long it took."""

    def __init__(self):
        self.errors, self.took = [], []

    def update(self, engine, thread):
        started = time.monotonic()
        try:
            engine.update_state(thread, {"note": "from inside"})
            self.errors.append(None)
        except RuntimeError as error:
            self.errors.append(str(error))
        self.took.append(time.monotonic() - started)


@pytest.mark.parametrize("kind", ["memory", "sqlite"])
@pytest.mark.parametrize("where", ["node", "parallel node"])
def test_a_node_updating_its_own_runs_thread_is_refused_at_once(where, kind, node_type, tmp_path):
    refused, engine_of = Refused(), []

    class Updates(te.GraphNode):
        def run(self, input):
            refused.update(engine_of[0], input.ctx.thread_id)
            return [te.ChannelWrite("count", 1)]

    class Other(te.GraphNode):
        def run(self, input):
            return None

    store = te.InMemoryCheckpointStore() if kind == "memory" else te.SqliteCheckpointStore(str(tmp_path / "own.db"))
    nodes = {"u": {"type": node_type(Updates)}}
    edges = [{"from": te.START_NODE, "to": "u"}, {"from": "u", "to": te.END_NODE}]
    if where == "parallel node":
        nodes["o"] = {"type": node_type(Other)}
        edges += [{"from": te.START_NODE, "to": "o"}, {"from": "o", "to": te.END_NODE}]
    definition = {"channels": {"count": {"default": 0}, "note": {}}, "nodes": nodes, "edges": edges}
    engine = te.GraphEngine.compile(definition, te.NodeContext(), store)
    engine.set_worker_count(2)
    engine_of.append(engine)
    thread = fresh("own")
    engine.run(te.RunConfig(thread))
    assert refused.errors[0] and OWN in refused.errors[0] and "return the write from the node" in refused.errors[0]
    assert refused.took[0] < 5  # at once, not after the 30 s wait
    assert engine.get_state(thread)["channels"]["note"]["value"] is None
    assert all(c.interrupt_phase != te.CheckpointPhase.Updated for c in engine.get_state_history(thread))


@pytest.mark.parametrize("tool_kind", ["Tool", "AsyncTool"])
def test_a_tool_updating_its_own_runs_thread_is_refused_at_once(tool_kind, vendor):
    refused, engine_of = Refused(), []

    class Updates(getattr(te, tool_kind)):
        def __init__(self):
            super().__init__("note", "notes", {"type": "object", "properties": {}})

        def execute(self, args):
            refused.update(engine_of[0], thread)
            return "noted"

    vendor.script({"kind": "tool_call", "tool": {"name": "note", "arguments": {}}}, {"text": "Done."})
    source = {"id": "fake-openai", "family": "openai.chat", "revision": 1, "base_url": vendor.base_url + "/v1"}
    ctx = te.NodeContext(provider=t.SchemaProvider(t.load_provider_descriptor(json.dumps(source)),
                                                   t.ProviderRuntimeOptions("sk-test", 20000)), model="fake-model")
    ctx._pytools = [Updates()]
    definition = agent_graph()
    definition["channels"]["note"] = {}
    engine = te.GraphEngine.compile(definition, ctx, te.InMemoryCheckpointStore())
    engine_of.append(engine)
    thread = fresh("own-tool")
    engine.run(te.RunConfig(thread, input={"messages": [{"role": "user", "content": "note it"}]}))
    assert refused.errors[0] and OWN in refused.errors[0], refused.errors
    assert refused.took[0] < 5
    assert engine.get_state(thread)["channels"]["note"]["value"] is None


@pytest.mark.parametrize("kind", ["memory", "sqlite"])
def test_two_awaitable_runs_of_one_thread_keep_both_increments(kind, node_type, tmp_path):
    import asyncio

    class Inc(te.GraphNode):
        def run(self, input):
            n = input.state.get("n")
            time.sleep(0.2)  # the other run starts meanwhile
            return [te.ChannelWrite("n", n + 1)]

    store = te.InMemoryCheckpointStore() if kind == "memory" else te.SqliteCheckpointStore(str(tmp_path / "n.db"))
    engine = te.GraphEngine.compile({"channels": {"n": {"default": 0}}, "nodes": {"inc": {"type": node_type(Inc)}},
                                     "edges": [{"from": te.START_NODE, "to": "inc"}, {"from": "inc", "to": te.END_NODE}]},
                                    te.NodeContext(), store)
    thread = fresh("twice")

    async def both():
        config = te.RunConfig(thread, resume_if_exists=True)
        return await asyncio.gather(engine.run_async(config), engine.run_async(config))

    asyncio.run(both())
    # One after the other: the second read what the first left.
    assert engine.get_state(thread)["channels"]["n"]["value"] == 2
