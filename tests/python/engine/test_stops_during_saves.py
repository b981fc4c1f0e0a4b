"""A stop (Ctrl-C, a cancelled future, an asyncio.wait_for timeout) that comes
while a run saves a step is final: the save under way is stopped and rolled
back (a durable store) or waited for (a Python store, which cannot be
stopped) before the caller gets control, so nothing lands after it, however
long the save would have waited; going on at once runs each node once. A
stop that comes where a node's start is announced keeps the node from
starting at all."""
import asyncio
import collections
import json
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import tarvello_engine as te
from support import child_env

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _checkpoint_db import fresh, pg_uri  # noqa: E402

# Shared by this process and the child that gets Ctrl-C on its main thread.
SCENE = r'''
import asyncio, os, signal, sqlite3, threading, time
import tarvello_engine as te

S, E = te.START_NODE, te.END_NODE
KIND, WHERE = [None], [None]
B_DONE = threading.Event()  # b has returned: its step is being saved
TIMES = {}  # when the other connection let go of its lock, or the Python save ended


def hold_the_lock():
    """Another connection takes the checkpoints' write lock and keeps it for
    1 s, so that the save of b's step waits; returns once it has it."""
    taken = threading.Event()

    def hold():
        if KIND[0] == "sqlite":
            conn = sqlite3.connect(WHERE[0], isolation_level=None, timeout=30)
            conn.execute("BEGIN IMMEDIATE")
        else:
            import psycopg
            conn = psycopg.connect(WHERE[0])
            conn.execute("LOCK TABLE tarvello_checkpoints IN EXCLUSIVE MODE")
        taken.set()
        time.sleep(1.0)
        TIMES["released"] = time.monotonic()
        conn.execute("COMMIT") if KIND[0] == "sqlite" else conn.commit()
        conn.close()

    threading.Thread(target=hold, daemon=True).start()
    assert taken.wait(30)


class Step(te.GraphNode):
    def run(self, input):
        if self.name == "b" and not B_DONE.is_set():
            if KIND[0] != "python":
                hold_the_lock()
            B_DONE.set()
        return [te.ChannelWrite("count", input.state.get("count") + 1), te.ChannelWrite("log", [self.name])]


te.NodeFactory.register_type("stop_step", lambda name, config, ctx: Step(name))
GRAPH = {"channels": {"count": {"default": 0}, "log": {"reducer": "append", "default": []}},
         "nodes": {n: {"type": "stop_step"} for n in "abc"},
         "edges": [{"from": S, "to": "a"}, {"from": "a", "to": "b"}, {"from": "b", "to": "c"}, {"from": "c", "to": E}]}


class SlowStore(te.CheckpointStore):
    """A store in Python whose save of b's step takes 0.8 s."""

    def __init__(self):
        super().__init__()
        self.saved = {}

    def save(self, checkpoint):
        if B_DONE.is_set() and checkpoint.step == 2 and "ended" not in TIMES:
            time.sleep(0.8)
            TIMES["ended"] = time.monotonic()
        self.saved[checkpoint.id] = checkpoint

    def load_latest(self, thread_id):
        mine = [c for c in list(self.saved.values()) if c.thread_id == thread_id]
        return mine[-1] if mine else None

    def load_by_id(self, checkpoint_id):
        return self.saved.get(checkpoint_id)

    def list(self, thread_id, limit=100):
        return [c for c in reversed(list(self.saved.values())) if c.thread_id == thread_id][: max(limit, 0)]

    def delete_thread(self, thread_id):
        pass


def history(engine, thread):
    return [(c.id, c.parent_id, c.step, int(c.interrupt_phase)) for c in reversed(engine.get_state_history(thread))]


async def stop_async(engine, thread, how):
    future = engine.run_async(te.RunConfig(thread))
    while not B_DONE.is_set():
        await asyncio.sleep(0.005)
    if how == "timeout":
        try:
            await asyncio.wait_for(future, 0.2)
        except asyncio.TimeoutError:
            return
        raise AssertionError("the run was not stopped")
    await asyncio.sleep(0.2)
    future.cancel()
    await asyncio.sleep(0)


def scenario(kind, where, how, thread):
    """Stops the run while b's step is saved, notes what the thread held when
    the caller got control, and goes on from there at once."""
    KIND[0], WHERE[0] = kind, where
    B_DONE.clear()
    TIMES.clear()
    store = SlowStore() if kind == "python" else (
        te.SqliteCheckpointStore(where) if kind == "sqlite" else te.PostgresCheckpointStore(where, 2))
    engine = te.GraphEngine.compile(GRAPH, te.NodeContext(), store)
    if how == "ctrl_c":
        def hit():
            B_DONE.wait(30)
            time.sleep(0.2)
            os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=hit).start()
        try:
            engine.run(te.RunConfig(thread))
            raise AssertionError("the run was not interrupted")
        except KeyboardInterrupt:
            pass
    else:
        loop = asyncio.new_event_loop()
        try:
            loop.run_until_complete(stop_async(engine, thread, how))
        finally:
            loop.close()
    control = time.monotonic()
    at_control = history(engine, thread)
    result = engine.resume_from(te.RunConfig(thread), engine.get_state(thread)["checkpoint_id"])
    return {"control": control, "times": dict(TIMES), "at_control": at_control, "after": history(engine, thread),
            "trace": list(result.execution_trace), "log": engine.get_state(thread)["channels"]["log"]["value"]}
'''

namespace = {}
exec(compile(SCENE, "<stops during saves>", "exec"), namespace)

CHILD = SCENE + r'''
import json, sys
signal.signal(signal.SIGINT, signal.default_int_handler)
print(json.dumps(scenario(sys.argv[1], sys.argv[2], "ctrl_c", sys.argv[3])))
'''


def where_for(kind, tmp_path):
    return pg_uri() if kind == "postgres" else str(tmp_path / "stops.db")


# (A Python store's own code gets Ctrl-C on the main thread, as any Python
# code does: it has no Ctrl-C case here.)
@pytest.mark.parametrize("how, kind", [(how, kind) for how in ("ctrl_c", "cancelled_future", "timeout")
                                       for kind in ("sqlite", "postgres", "python")
                                       if (how, kind) != ("ctrl_c", "python")])
def test_a_save_under_way_at_a_stop_is_undone_or_finished_before_control(how, kind, tmp_path):
    where = where_for(kind, tmp_path)
    thread = fresh(f"stop-{how}")
    if how == "ctrl_c":
        # Ctrl-C needs the main thread of a process of its own.
        out = subprocess.run([sys.executable, "-c", CHILD, kind, where, thread], env=child_env(),
                             capture_output=True, text=True, timeout=120)
        assert out.returncode == 0, out.stderr
        outcome = json.loads(out.stdout.strip().splitlines()[-1])
    else:
        outcome = namespace["scenario"](kind, where, how, thread)
    at_control = {tuple(c) for c in outcome["at_control"]}
    added = [tuple(c) for c in outcome["after"] if tuple(c) not in at_control]
    # Nothing landed after the caller got control: what the thread gained
    # since is the one line of the run that went on.
    ids = {c[0] for c in added}
    assert len([c for c in added if c[1] not in ids]) == 1, (outcome["at_control"], added)
    assert all(n == 1 for n in collections.Counter(c[1] for c in added).values()), added
    # Each node ran once, and each step has one checkpoint.
    assert outcome["log"] == ["a", "b", "c"]
    after_steps = [c[2] for c in outcome["after"] if c[3] == int(te.CheckpointPhase.After)]
    assert sorted(after_steps) == [1, 2, 3], outcome["after"]
    if kind == "python":
        # Not to be stopped: waited for, b's step is saved before control.
        assert outcome["control"] >= outcome["times"]["ended"] and outcome["trace"] == ["c"]
    else:
        # Stopped and rolled back: control came while the lock was still
        # held, and going on ran b again, its step having been dropped.
        assert outcome["control"] < outcome["times"]["released"] and outcome["trace"] == ["b", "c"]


class Pay(te.GraphNode):
    """Records each time it acts."""

    acted = []

    def run(self, input):
        Pay.acted.append(self.name)
        return [te.ChannelWrite("log", [self.name])]


@pytest.mark.parametrize("kind", ["memory", "sqlite"])
@pytest.mark.parametrize("caller", ["main thread", "worker thread"])
def test_a_stop_at_a_nodes_start_keeps_the_node_from_starting(caller, kind, node_type, tmp_path):
    kind_name = node_type(Pay)
    definition = {"channels": {"log": {"reducer": "append", "default": []}},
                  "nodes": {"ask": {"type": kind_name}, "pay": {"type": kind_name}},
                  "edges": [{"from": te.START_NODE, "to": "ask"}, {"from": "ask", "to": "pay"},
                            {"from": "pay", "to": te.END_NODE}]}
    store = te.InMemoryCheckpointStore() if kind == "memory" else te.SqliteCheckpointStore(str(tmp_path / "s.db"))
    engine = te.GraphEngine.compile(definition, te.NodeContext(), store)
    Pay.acted.clear()
    thread = fresh("start-stop")

    def stop_at_pay(event):
        if event.type == te.GraphEvent.Type.NODE_START and event.node_name == "pay":
            raise KeyboardInterrupt

    def run():
        try:
            engine.run_stream(te.RunConfig(thread), stop_at_pay)
        except KeyboardInterrupt:
            return "stopped"
        return "ran"

    if caller == "main thread":
        outcome = run()
    else:
        box = []
        worker = threading.Thread(target=lambda: box.append(run()))
        worker.start()
        worker.join(60)
        outcome = box[0]
    assert outcome == "stopped" and Pay.acted == ["ask"]
    # Going on runs pay once.
    engine.resume_from(te.RunConfig(thread), engine.get_state(thread)["checkpoint_id"])
    assert Pay.acted == ["ask", "pay"]
    assert engine.get_state(thread)["channels"]["log"]["value"] == ["ask", "pay"]


HOOKS = r'''
import os, signal, sys, threading, time
import tarvello_engine as te
from tarvello_engine import _tarvello as t

P = t.HookPhase
seen = []


def runtime():
    definitions, callbacks = [], {}
    for phase in (P.RunFailed, P.RunCancelled):
        d = t.HookDefinitionData()
        d.definition_id = d.target_id = "h-" + phase.name
        d.phase = phase
        d.idempotency = t.HookIdempotency.NonIdempotent
        definitions.append(t.HookDefinition.create(d))

        def callback(input, event_type, data, phase=phase):
            seen.append((phase.name, data.get("error")))
            time.sleep(2)  # a slow hook
        callbacks[d.target_id] = callback
    return t.create_hook_runtime(definitions, callbacks)


class Slow(te.GraphNode):
    def run(self, input):
        time.sleep(10)


te.NodeFactory.register_type("slow_hooked", lambda name, config, ctx: Slow(name))
engine = te.GraphEngine.compile({"nodes": {"a": {"type": "slow_hooked"}},
                                 "edges": [{"from": te.START_NODE, "to": "a"}, {"from": "a", "to": te.END_NODE}]},
                                te.NodeContext())
engine.set_hook_runtime(runtime())
sent = []
threading.Timer(0.3, lambda: (sent.append(time.monotonic()), os.kill(os.getpid(), signal.SIGINT))).start()
try:
    engine.run(te.RunConfig("hooked"))
except KeyboardInterrupt:
    print("control after %.3f" % (time.monotonic() - sent[0]))
time.sleep(3)
print(seen)
'''


def test_ctrl_c_reaches_hooks_as_a_cancellation_and_no_hook_delays_it():
    out = subprocess.run([sys.executable, "-c", HOOKS], env=child_env(), capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    control, seen = out.stdout.strip().splitlines()
    # The caller has control long before the 2 s hook would let it go.
    assert float(control.split()[-1]) < 1.5, control
    assert seen.startswith("[('RunCancelled', 'tarvello: run cancelled \u2014 stopped by its host"), seen


def test_a_cancel_during_a_subgraph_names_the_outer_run(node_type):
    token = te.CancelToken()

    class CancelsInside(te.GraphNode):
        def run(self, input):
            token.cancel()
            return None

    inner = {"nodes": {"x": {"type": node_type(CancelsInside)}},
             "edges": [{"from": te.START_NODE, "to": "x"}, {"from": "x", "to": te.END_NODE}]}
    definition = {"nodes": {"sub": {"type": "subgraph", "config": {"definition": inner}}},
                  "edges": [{"from": te.START_NODE, "to": "sub"}, {"from": "sub", "to": te.END_NODE}]}
    engine = te.GraphEngine.compile(definition, te.NodeContext())
    config = te.RunConfig("sub-cancel")
    config.cancel_token = token
    with pytest.raises(RuntimeError, match="^tarvello: run cancelled \u2014 during subgraph node 'sub' of step 1"):
        engine.run(config)
