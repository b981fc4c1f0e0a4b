import subprocess
import sys

import pytest

from support import PEERS_DIR, child_env

SCRIPT = """
import os, signal, sys, threading, time
# Ctrl-C as an interactive session has it, even when the test run was
# started with SIGINT ignored (a background job, nohup, a CI runner).
signal.signal(signal.SIGINT, signal.default_int_handler)
import tarvello_engine as te

class Slow(te.GraphNode):
    pause = 0.02

    def run(self, input):
        time.sleep(self.pause)
        return [te.ChannelWrite("n", (input.state.get("n") or 0) + 1)]

te.NodeFactory.register_type("slow", lambda name, config, ctx: Slow(name))
names = [f"s{i}" for i in range(500)]
path = [te.START_NODE, *names, te.END_NODE]
engine = te.GraphEngine.compile(
    {"nodes": {n: {"type": "slow"} for n in names},
     "edges": [{"from": a, "to": b} for a, b in zip(path, path[1:])]},
    te.NodeContext())
if sys.argv[1] == "hook":
    # The run's start waits in a hook (whose failures would not stop the
    # run) for about as long as the whole run takes.
    hook = te.HookDefinitionData()
    hook.definition_id = hook.target_id = "waits"
    hook.phase = te.HookPhase.MessageAdmitted
    hook.failure_mode = te.HookFailureMode.Continue
    hook.idempotency = te.HookIdempotency.NonIdempotent
    waits = lambda *args: [time.sleep(0.02) for _ in range(500)]
    engine.set_hook_runtime(te.create_hook_runtime([te.HookDefinition.create(hook)], {"waits": waits}))
run = lambda: engine.run(te.RunConfig(max_steps=1000))
if sys.argv[1] in ("stream", "exit"):
    # The time goes by in the stream callback, where the signal lands.
    Slow.pause = 0
    events = []
    def callback(event):
        events.append(event)
        if sys.argv[1] == "exit" and len(events) == 10:
            sys.exit(3)
        time.sleep(0.02)
    run = lambda: engine.run_stream(te.RunConfig(max_steps=1000), callback)
if sys.argv[1] != "exit":
    threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
started = time.monotonic()
try:
    run()
    print("completed")
except KeyboardInterrupt:
    print("interrupted after", round(time.monotonic() - started, 1))
"""


@pytest.mark.parametrize("inside", ["node", "hook", "stream"])
def test_ctrl_c_stops_a_blocking_run(inside):
    out = subprocess.run([sys.executable, "-c", SCRIPT, inside], capture_output=True, text=True, timeout=60,
                         env=child_env())
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("interrupted after"), out.stdout


def test_sys_exit_in_a_stream_callback_ends_the_process_with_its_status():
    out = subprocess.run([sys.executable, "-c", SCRIPT, "exit"], capture_output=True, text=True, timeout=60,
                         env=child_env())
    assert out.returncode == 3, out.stdout + out.stderr
    assert out.stdout == ""


FAN_OUT = """
import os, random, signal, sys, time
signal.signal(signal.SIGINT, signal.default_int_handler)
import tarvello_engine as te

class Fan(te.GraphNode):
    def run(self, input):
        return [te.Send("work", {"i": i}) for i in range(8)]

class Work(te.GraphNode):
    def run(self, input):
        time.sleep(0.005)
        return [te.ChannelWrite("out", 1)]

te.NodeFactory.register_type("fan", lambda name, config, ctx: Fan(name))
te.NodeFactory.register_type("work", lambda name, config, ctx: Work(name))
engine = te.GraphEngine.compile(
    {"channels": {"out": {"reducer": "append", "default": []}},
     "nodes": {"fan": {"type": "fan"}, "work": {"type": "work"}},
     "edges": [{"from": te.START_NODE, "to": "fan"}, {"from": "work", "to": te.END_NODE}]},
    te.NodeContext())
engine.set_worker_count(int(sys.argv[1]))
# The interrupt comes from a timer of the kernel's, as a terminal's Ctrl-C
# comes from outside: nothing of the test's own waits for it to start.
signal.signal(signal.SIGALRM, signal.default_int_handler)
outcomes = {}
for round in range(int(sys.argv[2])):
    try:
        signal.setitimer(signal.ITIMER_REAL, random.uniform(0.001, 0.03))
        while True:
            engine.run(te.RunConfig("t%d" % round))
    except KeyboardInterrupt:
        outcome = "KeyboardInterrupt"
    except BaseException as error:
        outcome = "%s: %s" % (type(error).__name__, error)
    outcomes[outcome] = outcomes.get(outcome, 0) + 1
print(outcomes)
"""


@pytest.mark.parametrize("workers", [1, 4])
def test_ctrl_c_during_a_fan_out_always_reaches_the_caller_as_keyboard_interrupt(workers):
    # The tasks the stop cancelled refuse to start; that cancellation is the
    # Ctrl-C's doing, never what the caller gets in its place.
    rounds = 150
    out = subprocess.run([sys.executable, "-c", FAN_OUT, str(workers), str(rounds)], capture_output=True, text=True,
                         timeout=120, env=child_env())
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "{'KeyboardInterrupt': %d}" % rounds, out.stdout


DROP_AFTER_CTRL_C = r"""
import os, signal, sys, threading, time
signal.signal(signal.SIGINT, signal.default_int_handler)
import tarvello_engine as te

class Sleeps(te.GraphNode):
    def run(self, input):
        time.sleep(15)
        return []

te.NodeFactory.register_type("sleeps", lambda n, c, ctx: Sleeps(n))
registry = te.ProgramRegistryBuilder().add_registered_node("sleeps", "1.0.0", "sha256:sleeps").build()
SOURCE = te.ProgramSource.from_javascript(
    "p.js", 'program.core("main", program.graph("g").node("a", "sleeps").chain(START, "a", END));')
# A server that, once it has listed its tools, takes no notice of its input
# closing: its client's teardown waits out the grace period.
SILENT = [sys.executable, os.path.join(sys.argv[2], "mcp_fake_stdio.py"), "silent_after_list"]
ctrl_c = lambda: os.kill(os.getpid(), signal.SIGINT)
for round in range(2):
    if sys.argv[1] == "mcp_stdio":
        thing = te.mcp.MCPClient(SILENT)
        thing.list_tools()
    else:
        # Ctrl-C ends a run first, and the handler lets the host go.
        thing = te.LocalProgramHost(registry, "o", te.ProgramRunBudget())
        version = thing.compile_admit(SOURCE, te.ProgramRunBudget())
        threading.Timer(0.5, ctrl_c).start()
        try:
            # Called here, not in a function of its own: the traceback the
            # handler sees keeps no frame that holds the host.
            thing.run(version, {}, te.ProgramRunBudget())
        except KeyboardInterrupt:
            pass
    # The host is let go while its node still sleeps (the stdio client while
    # its server takes no notice of its input closing); Ctrl-C comes meanwhile.
    dropped = time.monotonic()
    threading.Timer(0.1, ctrl_c).start()
    try:
        del thing
        time.sleep(30)
    except KeyboardInterrupt:
        print("interrupted %.2f" % (time.monotonic() - dropped))
sys.stdout.flush()
"""


@pytest.mark.parametrize("case", ["program_host", "mcp_stdio"])
def test_a_drop_that_waits_on_a_node_or_a_server_heeds_the_next_ctrl_c(case):
    # The teardown waits as any wait does: Ctrl-C ends it at once, and the
    # rest winds up by itself (the server is still ended and reaped).
    out = subprocess.run([sys.executable, "-c", DROP_AFTER_CTRL_C, case, PEERS_DIR], capture_output=True, text=True,
                         timeout=120, env=child_env())
    assert out.returncode == 0, out.stdout + out.stderr
    lines = out.stdout.split()
    assert len(lines) == 4 and all(float(t) < 0.5 for t in lines[1::2]), out.stdout


STUCK_SAVE = r"""
import asyncio, os, signal, threading, time
signal.signal(signal.SIGINT, signal.default_int_handler)
import tarvello_engine as te

SAVING, LET_GO = threading.Event(), threading.Event()

class StuckStore(te.CheckpointStore):
    # A Python store whose save of the node's step does not come back (a
    # server that stopped answering): no stop can end it.
    def __init__(self):
        super().__init__()
        self.saved = {}

    def save(self, checkpoint):
        if checkpoint.step == 1 and not SAVING.is_set():
            SAVING.set()
            LET_GO.wait(30)
        self.saved[checkpoint.id] = checkpoint

    def load_latest(self, thread_id):
        mine = [c for c in list(self.saved.values()) if c.thread_id == thread_id]
        return mine[-1] if mine else None

    def load_by_id(self, checkpoint_id):
        return self.saved.get(checkpoint_id)

    def list(self, thread_id, limit=100):
        return []

    def delete_thread(self, thread_id):
        pass

class Quick(te.GraphNode):
    def run(self, input):
        return [te.ChannelWrite("n", 1)]

te.NodeFactory.register_type("quick", lambda name, config, ctx: Quick(name))
engine = te.GraphEngine.compile({"nodes": {"a": {"type": "quick"}},
                                 "edges": [{"from": te.START_NODE, "to": "a"}, {"from": "a", "to": te.END_NODE}]},
                                te.NodeContext(), StuckStore())
sent = []

async def cancel_while_the_step_is_saved():
    future = engine.run_async(te.RunConfig("stuck"))
    while not SAVING.is_set():
        await asyncio.sleep(0.005)
    # The cancel waits for the save under way; Ctrl-C comes meanwhile.
    threading.Timer(0.3, lambda: (sent.append(time.monotonic()), os.kill(os.getpid(), signal.SIGINT))).start()
    future.cancel()
    await asyncio.sleep(5)

try:
    asyncio.run(cancel_while_the_step_is_saved())
    print("no interrupt")
except KeyboardInterrupt:
    print("control after %.2f" % (time.monotonic() - sent[0]))
LET_GO.set()
"""


def test_ctrl_c_ends_a_stopped_runs_wait_for_a_save_that_does_not_come_back():
    # The stop waits for the save under way, as any wait does: a further
    # Ctrl-C ends it at once, and the save settles on its own.
    out = subprocess.run([sys.executable, "-c", STUCK_SAVE], env=child_env(), capture_output=True, text=True,
                         timeout=90)
    assert out.returncode == 0, out.stdout + out.stderr
    assert out.stdout.startswith("control after") and float(out.stdout.split()[-1]) < 1.5, out.stdout
