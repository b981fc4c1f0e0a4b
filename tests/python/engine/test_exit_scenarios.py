"""Interpreter exit while engine work is still inside Python.

Each scenario leaves a Python node (or node factory, hook) running forever on
some thread and lets the interpreter exit, or stops the program from inside a
hook. The exit must be clean every time: code 0, nothing on stderr, and
prompt (a watchdog kills a child that hangs). The scenarios run many times
each because what goes wrong depends on where the busy thread is when the
interpreter finalises.
"""
import subprocess
import sys

import pytest

from support import SANITIZED, child_env

SCRIPT = r"""
import atexit, sys
mode = sys.argv[1]
late = {}
# Registered before the module's own exit hook, so it runs after it: the
# engine is released on the finalising thread once the module has shut down.
atexit.register(late.clear)
if mode == "crypto_first":
    # Python's own users of the crypto library set it up before the module
    # does, with its exit-time cleanup registered.
    import hashlib, ssl

import asyncio, threading, time
import tarvello_engine as te

started = threading.Event()


def spin():
    started.set()
    x = 0
    while True:
        x += 1


class Busy(te.GraphNode):
    def run(self, input):
        spin()


class Quick(te.GraphNode):
    def run(self, input):
        return None


class Count(te.GraphNode):
    def run(self, input):
        return [te.ChannelWrite("n", input.state.get("n") + 1)]


class Fan(te.GraphNode):
    def run(self, input):
        return [te.Send("b", {}) for _ in range(8)]


class Sleepy(te.GraphNode):
    def run(self, input):
        started.set()
        time.sleep(600)  # far beyond the watchdog: exit must not wait for it


te.NodeFactory.register_type("exit_busy", lambda n, c, ctx: Busy(n))
te.NodeFactory.register_type("exit_sleepy", lambda n, c, ctx: Sleepy(n))
te.NodeFactory.register_type("exit_quick", lambda n, c, ctx: Quick(n))
te.NodeFactory.register_type("exit_count", lambda n, c, ctx: Count(n))
te.NodeFactory.register_type("exit_fan", lambda n, c, ctx: Fan(n))
te.NodeFactory.register_type("exit_busy_factory", lambda n, c, ctx: spin())


def one(node_type):
    return {"nodes": {"a": {"type": node_type}},
            "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "__end__"}]}


FAN = {"nodes": {"a": {"type": "exit_fan"}, "b": {"type": "exit_busy"}},
       "edges": [{"from": "__start__", "to": "a"}, {"from": "b", "to": "__end__"}]}


def engine(definition, workers=1):
    e = te.GraphEngine.compile(definition, te.NodeContext())
    if workers > 1:
        e.set_worker_count(workers)
    return e


# The engine with a hook of the run's start (failures go on) that calls callback.
def hooked(definition, callback):
    data = te.HookDefinitionData()
    data.definition_id = data.target_id = "exit_hook"
    data.phase = te.HookPhase.MessageAdmitted
    data.failure_mode = te.HookFailureMode.Continue
    data.idempotency = te.HookIdempotency.NonIdempotent
    e = engine(definition)
    e.set_hook_runtime(te.create_hook_runtime([te.HookDefinition.create(data)], {"exit_hook": callback}))
    return e


def sys_exit_in_hook(*args):
    print("exiting", flush=True)
    sys.exit(0)  # ends the program: the run does not go on


def program_host_in_flight():
    snapshot = te.ProgramRegistryBuilder().add_registered_node("exit_sleepy", "1", "d").build()
    host = te.LocalProgramHost(snapshot, "o", te.ProgramRunBudget())
    source = te.ProgramSource.from_javascript(
        "p.js", 'program.core("m", program.graph("g").node("a", "exit_sleepy").chain(START,"a",END));')
    late["host"] = host
    late["handle"] = host.start(host.compile_admit(source, te.ProgramRunBudget()), {}, te.ProgramRunBudget())
    started.wait()


def in_daemon_thread(work):
    threading.Thread(target=work, daemon=True).start()
    started.wait()


async def in_flight(start):
    start()
    while not started.is_set():
        await asyncio.sleep(0.005)
    # Returns with the run still going: nobody awaits it.


if mode == "run":
    in_daemon_thread(lambda: engine(one("exit_busy")).run(te.RunConfig("t")))
elif mode == "fanout":
    in_daemon_thread(lambda: engine(FAN, 4).run(te.RunConfig("t")))
elif mode == "compile":
    in_daemon_thread(lambda: te.GraphEngine.compile(one("exit_busy_factory"), te.NodeContext()))
elif mode == "run_async":
    asyncio.run(in_flight(lambda: engine(one("exit_busy")).run_async(te.RunConfig("t"))))
elif mode == "run_async_fanout":
    asyncio.run(in_flight(lambda: engine(FAN, 4).run_async(te.RunConfig("t"))))
elif mode == "run_stream_async":
    asyncio.run(in_flight(lambda: engine(one("exit_busy")).run_stream_async(te.RunConfig("t"), lambda event: None)))
elif mode == "hook":
    in_daemon_thread(lambda: hooked(one("exit_quick"), lambda *args: spin()).run(te.RunConfig("t")))
elif mode == "hook_sys_exit":
    hooked(one("exit_quick"), sys_exit_in_hook).run(te.RunConfig("t"))
elif mode == "program_host":
    program_host_in_flight()
elif mode in ("sqlite_saves", "crypto_first"):
    import tempfile
    folder = tempfile.mkdtemp()
    SAVING = {"channels": {"n": {"default": 0}},
              "nodes": {f"s{i}": {"type": "exit_count"} for i in range(50)},
              "edges": [{"from": a, "to": b} for a, b in zip(
                  ["__start__", *(f"s{i}" for i in range(50))], [*(f"s{i}" for i in range(50)), "__end__"])]}

    def saving(k):
        store = te.SqliteCheckpointStore(f"{folder}/runs{k % 2}.db")
        e = te.GraphEngine.compile(SAVING, te.NodeContext(), store)
        started.set()
        for r in range(1_000_000):
            e.run(te.RunConfig(f"t{k}-{r}"))

    for k in range(6):
        threading.Thread(target=saving, args=(k,), daemon=True).start()
    started.wait()
elif mode == "late_release":
    late["engine"] = engine(one("exit_quick"), 2)
    late["engine"].run(te.RunConfig("t"))
time.sleep(0.05)
print("exiting", flush=True)
"""

SCENARIOS = [
    "run",  # a blocking run on a daemon thread, its Python node busy
    "fanout",  # the same with the node's tasks fanned out on a worker pool
    "compile",  # compile on a daemon thread, inside a Python node factory
    "run_async",  # an awaitable run in flight, its Python node busy
    "run_async_fanout",  # an awaitable run fanned out on a worker pool
    "run_stream_async",  # an awaitable streaming run in flight
    "late_release",  # an engine with a worker pool released after the module shut down
    "hook",  # a blocking run on a daemon thread, its hook busy
    "hook_sys_exit",  # sys.exit inside a hook of a run on the main thread
    "program_host",  # a program host's node asleep far longer than the watchdog
    "sqlite_saves",  # six threads running graphs that save to SQLite stores
    "crypto_first",  # the same, the crypto library set up by Python's ssl and hashlib first
]
# Per scenario. Under the sanitizers (make sanitize) each child costs several
# times as much: half as many there keeps CI in its time budget.
EXITS = 10 if SANITIZED else 20
BATCH = 5  # interpreters at once: each keeps a core busy until it exits
WATCHDOG = 60  # seconds; a clean exit takes about one


def exit_once_per_child(mode, count):
    children = [
        subprocess.Popen(
            [sys.executable, "-c", SCRIPT, mode],
            env=child_env(),
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        for _ in range(count)
    ]
    outcomes = []
    for child in children:
        try:
            out, err = child.communicate(timeout=WATCHDOG)
        except subprocess.TimeoutExpired:
            child.kill()
            out, err = child.communicate()
            outcomes.append(("hung", out, err[-2000:]))
            continue
        outcomes.append((child.returncode, out, err[-2000:]))
    return outcomes


@pytest.mark.parametrize("mode", SCENARIOS)
def test_exit_is_clean_every_time(mode):
    outcomes = []
    for _ in range(0, EXITS, BATCH):
        outcomes += exit_once_per_child(mode, BATCH)
    bad = [o for o in outcomes if o != (0, "exiting\n", "")]
    assert not bad, f"{len(bad)} of {EXITS} exits went wrong, first: {bad[0]!r}"
