"""What a process made belongs to it. Each case forks children again and
again (from the main thread, from a worker thread, as the workers of a fork
Pool) while the parent keeps something busy: MCP calls over HTTP, stdio MCP
clients being dropped, A2A streams, program runs, graph runs saving to every
store. Each child uses what it inherited, drops it, or just ends (normally or
with os._exit). A protocol client or a program host refuses the child at once
(make a new one there, which works); an engine and its store go on working
there with the child's own connections, locks and threads. Every child ends
within a second of being done, no answer reaches the wrong process, and the
parent's sessions, servers and runs go on untouched."""
import os
import subprocess
import sys
from pathlib import Path

import pytest

from support import PEERS_DIR, SANITIZED, child_env

sys.path.insert(0, PEERS_DIR)
from a2a_fault_agent import FaultAgentProcess  # noqa: E402
from mcp_hostile_http import HostileProcess  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "engine"))
from _checkpoint_db import pg_uri  # noqa: E402

PRELUDE = r"""
import gc, json, os, sys, tempfile, threading, time
sys.path.insert(0, sys.argv[1])
import tarvello_engine as te
from tarvello_engine._tarvello import a2a, mcp
from forking import Busy, run_table

REFUSED = "a forked child cannot use it"

def refused(call):
    try:
        call()
    except Exception as error:  # the refusal, at once
        assert REFUSED in str(error), error
        return
    raise AssertionError("an inherited object was used in a forked child")

def report(problems, busy):
    errors = busy.stop()
    print(json.dumps({"problems": problems, "parent_errors": errors[:3], "parent_rounds": busy.count}))
"""

MCP_HTTP = PRELUDE + r"""
url = sys.argv[2] + "/counted/mcp"
config = mcp.MCPClientConfig()
config.request_timeout = 20.0
client = mcp.MCPClient(url, config)
tools = client.get_tools()
calls = iter(range(10 ** 9))

def parent_call():
    # Each answer must be this call's own.
    n = next(calls)
    answer = client.call_tool("echo", {"n": n, "seconds": 0.05})["content"][0]["text"]
    assert answer == json.dumps({"n": n, "seconds": 0.05}), (n, answer)

busy = Busy(parent_call, threads=2)

def act(action):
    global client, tools
    if action == "use":
        refused(lambda: client.call_tool("echo", {"who": "child"}))
        refused(lambda: tools[0].execute_result({"who": "child"}))
        refused(client.initialize)
        own = mcp.MCPClient(url, config)
        assert own.call_tool("echo", {"who": "own"})["content"][0]["text"] == '{"who": "own"}'
    else:
        client = tools = None
        gc.collect()

problems = run_table(act)
report(problems, busy)
import urllib.request
answer = client.call_tool("echo", {"n": -1})["content"][0]["text"]
with urllib.request.urlopen(sys.argv[2] + "/_counted", timeout=10) as counted:
    print(json.dumps({"after": [answer, json.loads(counted.read())]}))
"""

MCP_STDIO = PRELUDE + r"""
fake = [sys.executable, os.path.join(sys.argv[2], "mcp_fake_stdio.py")]
kept = mcp.MCPClient(fake + ["repeat_cursor"])
kept.list_tools()

def make_and_drop():
    # A server that ignores its input closing: each drop waits out the grace
    # period under the server's lock, and the children are forked meanwhile.
    client = mcp.MCPClient(fake + ["silent"])
    time.sleep(0.05)
    del client

busy = Busy(make_and_drop, threads=2)

def act(action):
    global kept
    if action == "use":
        refused(kept.list_tools)
    else:
        kept = None
        gc.collect()

problems = run_table(act)
report(problems, busy)
print(json.dumps({"after": [t.name for t in kept.list_tools().tools]}))
"""

A2A_STREAM = PRELUDE + r"""
url = sys.argv[2] + "/v03/"
client = a2a.A2AClient(url)

def stream():
    # One event, then only comments for a while: a stream under way.
    task = client.send_message_stream("idle", lambda event: None)
    assert task.id == "t-idle", task.id

busy = Busy(stream, threads=2)

def act(action):
    global client
    if action == "use":
        refused(lambda: client.send_message("echo"))
        refused(lambda: client.send_message_stream("idle", lambda event: True))
        assert a2a.A2AClient(url).send_message("echo").id == "t-echo"
    else:
        client = None
        gc.collect()

problems = run_table(act, rounds=2, pool_rounds=1)
report(problems, busy)
print(json.dumps({"after": client.send_message("echo").id}))
"""

PROGRAM = PRELUDE + r"""
class Slow(te.GraphNode):
    def run(self, input):
        time.sleep(0.02)
        return [te.ChannelWrite("log", ["slow"])]
te.NodeFactory.register_type("slow", lambda n, c, ctx: Slow(n))
registry = te.ProgramRegistryBuilder().add_registered_node("slow", "1.0.0", "sha256:slow").build()
SOURCE = te.ProgramSource.from_javascript("p.js", '''program.core("main", program.graph("g")
    .channel("log", { reducer: "append", default: [] }).node("a", "slow").node("b", "slow")
    .chain(START, "a", "b", END));''')
host = te.LocalProgramHost(registry, "o", te.ProgramRunBudget(), scheduler_threads=2)
version = host.compile_admit(SOURCE, te.ProgramRunBudget())
assert host.run(version, {}, te.ProgramRunBudget()).status.name == "Completed"
handle = host.start(version, {}, te.ProgramRunBudget())

def run_program():
    assert host.run(version, {}, te.ProgramRunBudget()).status.name == "Completed"

busy = Busy(run_program, threads=2) if sys.argv[2] == "busy" else Busy(lambda: time.sleep(0.01))

def act(action):
    global host, handle
    if action == "use":
        refused(lambda: host.run(version, {}, te.ProgramRunBudget()))
        refused(lambda: host.start(version, {}, te.ProgramRunBudget()))
        refused(handle.wait)
        own = te.LocalProgramHost(registry, "o", te.ProgramRunBudget())
        mine = own.compile_admit(SOURCE, te.ProgramRunBudget())
        assert own.run(mine, {}, te.ProgramRunBudget()).status.name == "Completed"
    else:
        host = handle = None
        gc.collect()

problems = run_table(act)
report(problems, busy)
print(json.dumps({"after": host.run(version, {}, te.ProgramRunBudget()).status.name}))
"""

GRAPH = PRELUDE + r"""
class Count(te.GraphNode):
    def run(self, input):
        return [te.ChannelWrite("n", (input.state.get("n") or 0) + 1)]
te.NodeFactory.register_type("count", lambda n, c, ctx: Count(n))
names = ["c%d" % i for i in range(20)]
path = [te.START_NODE] + names + [te.END_NODE]
DEFINITION = {"nodes": {n: {"type": "count"} for n in names},
              "edges": [{"from": a, "to": b} for a, b in zip(path, path[1:])]}
kind = sys.argv[2]
if kind == "sqlite":
    store = te.SqliteCheckpointStore(os.path.join(tempfile.mkdtemp(), "c.db"))
elif kind == "postgres":
    store = te.PostgresCheckpointStore(os.environ["TARVELLO_TEST_PG_URI"], 2)
else:
    store = te.InMemoryCheckpointStore()
engine = te.GraphEngine.compile(DEFINITION, te.NodeContext(), store)
runs = iter(range(10 ** 9))
prefix = "fork-%d-" % os.getpid()

def run_graph():
    # A run saves after each of its 20 steps: the children are forked while
    # a save is under way as often as not.
    thread = prefix + str(next(runs))
    assert engine.run(te.RunConfig(thread, max_steps=100)).output["channels"]["n"] == 20

run_graph()  # a run the parent ended before any fork
busy = Busy(run_graph, threads=2)

def act(action):
    global engine, store
    if action == "use":
        # The engine and its store go on working in the child, on the
        # child's own connections and locks; what the parent saved before
        # the fork is there to read.
        thread = "child-%d" % os.getpid()
        assert engine.run(te.RunConfig(thread, max_steps=100)).output["channels"]["n"] == 20
        assert engine.get_state(thread)["channels"]["n"]["value"] == 20
        assert engine.get_state(prefix + "0")["channels"]["n"]["value"] == 20
    else:
        engine = store = None
        gc.collect()

problems = run_table(act)
report(problems, busy)
print(json.dumps({"after": engine.run(te.RunConfig("after", max_steps=100)).output["channels"]["n"]}))
"""


@pytest.fixture(scope="module")
def hostile():
    with HostileProcess() as peer:
        yield peer


@pytest.fixture(scope="module")
def agent():
    with FaultAgentProcess() as peer:
        yield peer


def run_case(script, *args):
    # Children are done within a second; a sanitized build is slower.
    env = child_env(FORK_END_LIMIT="3" if SANITIZED else "1")
    out = subprocess.run([sys.executable, "-c", script, str(Path(__file__).resolve().parent), *args],
                         capture_output=True, text=True, timeout=600, env=env)
    assert out.returncode == 0, out.stdout + out.stderr
    import json

    lines = [json.loads(line) for line in out.stdout.splitlines()]
    summary, after = lines[0], lines[1]["after"]
    assert summary["problems"] == [], summary["problems"]
    assert summary["parent_errors"] == [] and summary["parent_rounds"] > 0, summary
    return after


def test_an_http_mcp_client_refuses_a_forked_child_and_its_session_stays_the_parents(hostile):
    answer, counted = run_case(MCP_HTTP, hostile.base_url)
    assert answer == '{"n": -1}'
    # The parent's session is the first, and its one handshake: no child
    # ended it, nor any session but its own.
    assert counted["sessions"][0] not in counted["ended"], counted
    assert len(counted["ended"]) == len(set(counted["ended"]))


def test_a_stdio_mcp_client_refuses_a_forked_child_and_a_child_never_ends_the_parents_servers():
    assert run_case(MCP_STDIO, PEERS_DIR) == ["t"]


def test_an_a2a_client_refuses_a_forked_child(agent):
    assert run_case(A2A_STREAM, agent.base_url) == "t-echo"


@pytest.mark.parametrize("state", ["busy", "idle"])
def test_a_program_host_refuses_a_forked_child_that_ends_at_once_whatever_it_does(state):
    assert run_case(PROGRAM, state) == "Completed"


@pytest.mark.parametrize("kind", ["memory", "sqlite", "postgres"])
def test_an_engine_and_its_store_work_in_a_forked_child_forked_in_the_middle_of_a_save(kind):
    if kind == "postgres":
        os.environ["TARVELLO_TEST_PG_URI"] = pg_uri()
    assert run_case(GRAPH, kind) == 20
