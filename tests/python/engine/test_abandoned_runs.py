"""A run ends when its caller is told it ended. Once the caller got Ctrl-C, a
timeout or a cancelled future, the run saves nothing more (the step in
progress is dropped), and going on at once waits for the rest of the old run
to wind up instead of running beside it: every side effect happens once.

Each case interrupts a run while a slow node runs: a plain step, a parallel
step, the answer to a pause, and a node running a graph of its own. The slow
nodes stop early once their run is cancelled, as a provider call given the
run's token does, and act (record their effect) only when they finish."""
import asyncio
import collections
import json
import subprocess
import sys
from pathlib import Path

import pytest

import tarvello_engine as te
from support import child_env

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _checkpoint_db import fresh, pg_uri  # noqa: E402

# Shared by this process and the child that gets Ctrl-C on its main thread.
SCENARIO = r'''
import asyncio, os, signal, threading, time
import tarvello_engine as te

S, E = te.START_NODE, te.END_NODE
SLOW = 0.6
EFFECTS = []
STARTED = threading.Event()


class Step(te.GraphNode):
    """Acts at its end; a slow one ("b", "b1", "b2", "y", an answered "ask")
    stops early, acting not, once its run is cancelled."""

    def run(self, input):
        answer = input.ctx.resume_value
        if self.name == "ask" and answer is None:
            raise te.NodeInterrupt("pay?", {})
        if self.name in ("b", "b1", "b2", "y", "ask"):
            STARTED.set()
            until = time.monotonic() + SLOW
            while time.monotonic() < until:
                if input.ctx.cancel_token.is_cancelled():
                    return []
                time.sleep(0.01)
        if self.name == "n":
            INNER[0].run(te.RunConfig(INNER[1]))
        EFFECTS.append(self.name)
        return [te.ChannelWrite("log", [self.name])]


te.NodeFactory.register_type("abandon_step", lambda name, config, ctx: Step(name))
INNER = [None, None]


def graph(edges):
    names = sorted({n for edge in edges for n in edge} - {S, E})
    return {"channels": {"log": {"reducer": "append", "default": []}},
            "nodes": {n: {"type": "abandon_step"} for n in names},
            "edges": [{"from": a, "to": b} for a, b in edges]}


GRAPHS = {
    "plain": graph([(S, "a"), ("a", "b"), ("b", "c"), ("c", E)]),
    "parallel": graph([(S, "a"), ("a", "b1"), ("a", "b2"), ("b1", "c"), ("b2", "c"), ("c", E)]),
    "answer": graph([(S, "ask"), ("ask", "c"), ("c", E)]),
    "nested": graph([(S, "a"), ("a", "n"), ("n", "c"), ("c", E)]),
}
EXPECTED = {"plain": ["a", "b", "c"], "parallel": ["a", "b1", "b2", "c"], "answer": ["ask", "c"],
            "nested": ["a", "y", "z", "n", "c"]}


def open_store(kind, where):
    if kind == "memory":
        return te.InMemoryCheckpointStore()
    if kind == "sqlite":
        return te.SqliteCheckpointStore(where)
    return te.PostgresCheckpointStore(where, 2)


def history(engine, thread):
    return [(c.id, c.parent_id) for c in reversed(engine.get_state_history(thread, 1000))]


def start(engine, what, how):
    """The interrupted call, as a callable of the caller's kind."""
    if what == "answer":
        if how == "ctrl_c":
            return lambda thread: engine.resume(thread, "yes")
        return lambda thread: engine.resume_async(thread, "yes")
    if how == "ctrl_c":
        return lambda thread: engine.run(te.RunConfig(thread))
    return lambda thread: engine.run_async(te.RunConfig(thread))


async def interrupt_async(call, how):
    future = asyncio.ensure_future(call())
    # The interruption lands inside the slow node: on a busy machine the run's
    # first saves alone may take longer than a fixed timeout.
    until = time.monotonic() + 30
    while not STARTED.is_set():
        assert time.monotonic() < until, "the run never reached its slow node"
        await asyncio.sleep(0.005)
    if how == "timeout":
        try:
            await asyncio.wait_for(future, 0.05)
        except asyncio.TimeoutError:
            return
        raise AssertionError("the run was not interrupted")
    await asyncio.sleep(0.05)
    future.cancel()
    await asyncio.sleep(0)


def scenario(kind, where, what, how, thread):
    """Interrupts the run, notes what the thread held when the caller got
    control, goes on at once, and reports what happened."""
    EFFECTS.clear()
    STARTED.clear()
    store = open_store(kind, where)
    engine = te.GraphEngine.compile(GRAPHS[what], te.NodeContext(), store)
    engine.set_worker_count(2)
    threads = [thread]
    if what == "nested":
        INNER[0] = te.GraphEngine.compile(graph([(S, "y"), ("y", "z"), ("z", E)]), te.NodeContext(), store)
        INNER[1] = thread + "-inner"
        threads.append(INNER[1])
    if what == "answer":
        assert engine.run(te.RunConfig(thread)).interrupted
    call = start(engine, what, how)
    if how == "ctrl_c":
        def hit():
            STARTED.wait(30)
            time.sleep(0.05)
            os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=hit).start()
        try:
            call(thread)
            raise AssertionError("the run was not interrupted")
        except KeyboardInterrupt:
            pass
    else:
        # A loop of its own: asyncio.run would unset the thread's current loop.
        loop = asyncio.new_event_loop()
        try:
            loop.run_until_complete(interrupt_async(lambda: call(thread), how))
        finally:
            loop.close()
    # The caller has control: what each thread held then.
    at_control = {t: history(engine, t) for t in threads}
    latest = engine.get_state(thread)["checkpoint_id"]
    if what == "answer":
        result = engine.resume(thread, "yes")
    else:
        result = engine.resume_from(te.RunConfig(thread), latest)
    return {"effects": list(EFFECTS), "completed": not result.interrupted and not result.max_steps_exhausted,
            "at_control": at_control, "after": {t: history(engine, t) for t in threads},
            "final_next": engine.get_state(thread)["next_nodes"]}
'''

namespace = {}
exec(compile(SCENARIO, "<abandoned runs>", "exec"), namespace)

CHILD = SCENARIO + r'''
import json, sys
signal.signal(signal.SIGINT, signal.default_int_handler)
kind, where, thread = sys.argv[1:4]
print(json.dumps({what: scenario(kind, where, what, "ctrl_c", f"{thread}-{what}") for what in GRAPHS}))
'''

STORES = ["memory", "sqlite", "postgres"]


def where_for(kind, tmp_path):
    if kind == "postgres":
        return pg_uri()
    return str(tmp_path / "runs.db") if kind == "sqlite" else ""


@pytest.fixture(scope="module")
def ctrl_c_outcomes(tmp_path_factory):
    """Ctrl-C needs the main thread of a process of its own: one child per
    store runs every kind of run."""
    outcomes = {}

    def of(kind):
        if kind not in outcomes:
            where = where_for(kind, tmp_path_factory.mktemp(kind))
            out = subprocess.run([sys.executable, "-c", CHILD, kind, where, fresh("ctrl-c")], env=child_env(),
                                 capture_output=True, text=True, timeout=120)
            assert out.returncode == 0, out.stderr
            outcomes[kind] = json.loads(out.stdout.strip().splitlines()[-1])
        return outcomes[kind]

    return of


def new_checkpoints(at_control, after):
    return [(cid, parent) for cid, parent in after if (cid, parent) not in set(map(tuple, at_control))]


def one_line(at_control, after):
    """What the thread gained after the caller got control is one line of
    checkpoints: the run that went on, and no late save of the old run
    beside it."""
    added = new_checkpoints(at_control, after)
    ids = {cid for cid, _ in added}
    children = collections.Counter(parent for _, parent in added)
    roots = [cid for cid, parent in added if parent not in ids]
    return len(roots) == 1 and all(count == 1 for count in children.values()), added


@pytest.mark.parametrize("kind", STORES)
@pytest.mark.parametrize("what", ["plain", "parallel", "answer", "nested"])
@pytest.mark.parametrize("how", ["ctrl_c", "timeout", "cancelled_future"])
def test_nothing_is_saved_after_the_caller_got_control(how, what, kind, tmp_path, ctrl_c_outcomes):
    if how == "ctrl_c":
        outcome = ctrl_c_outcomes(kind)[what]
    else:
        if kind == "postgres":
            pg_uri()
        outcome = namespace["scenario"](kind, where_for(kind, tmp_path), what, how, fresh(f"{how}-{what}"))
    # Going on at once ran each side effect once, and the thread ends where
    # that run ended.
    assert sorted(outcome["effects"]) == sorted(namespace["EXPECTED"][what]), outcome
    assert outcome["completed"] and outcome["final_next"] == []
    for thread, after in outcome["after"].items():
        straight, added = one_line(outcome["at_control"][thread], after)
        assert straight, (thread, outcome["at_control"][thread], added)
