"""Ctrl-C during a blocking call that waits on something that does not come: a
peer that never answers, a program whose node runs on, a tool slot another
run holds, nodes of a step that sleep, a vendor that stalls, a database that
is locked or stops answering, a script that loops. Each case runs in a child
interpreter that gets SIGINT half a second into the call, three rounds one
after another (nothing an abandoned call leaves behind may hold up the next),
with the package imported on the main thread or first on a worker thread."""
import os
import signal
import subprocess
import sys
import uuid

from pathlib import Path

import pytest

from support import PEERS_DIR, child_env

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "engine"))
from _checkpoint_db import pg_uri  # noqa: E402

CHILD = r"""
import json, os, signal, socket, sqlite3, sys, tempfile, threading, time, uuid
# Ctrl-C as an interactive session has it, even when the test run was
# started with SIGINT ignored.
signal.signal(signal.SIGINT, signal.default_int_handler)
if sys.argv[2] == "worker":
    # The thread that imports the package first is no main thread.
    importer = threading.Thread(target=lambda: __import__("tarvello_engine"))
    importer.start()
    importer.join()
import tarvello_engine as te
from tarvello_engine import _tarvello as t

def silent_server():
    # Accepts connections and never answers them.
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    held = []
    def accept():
        while True:
            held.append(server.accept())
    threading.Thread(target=accept, daemon=True).start()
    return "http://127.0.0.1:%d" % server.getsockname()[1]

def slow_program():
    class Slow(te.GraphNode):
        def run(self, input):
            time.sleep(0.05)
            return [te.ChannelWrite("log", ["slow"])]
    te.NodeFactory.register_type("slow", lambda n, c, ctx: Slow(n))
    registry = te.ProgramRegistryBuilder().add_registered_node("slow", "1.0.0", "sha256:slow").build()
    host = te.LocalProgramHost(registry, "o", te.ProgramRunBudget())
    names = ['"n%d"' % i for i in range(200)]  # ten seconds of steps
    source = te.ProgramSource.from_javascript("p.js", '''program.core("main", program.graph("g")
        .channel("log", { reducer: "append", default: [] })%s.chain(START, %s, END));''' % (
            "".join(".node(%s, \"slow\")" % n for n in names), ", ".join(names)))
    version = host.compile_admit(source, te.ProgramRunBudget())
    return host, version

def sleepers(workers):
    # Two Python nodes of one step that sleep 10 s each.
    class Sleeps(te.GraphNode):
        def run(self, input):
            time.sleep(10)
            return []
    te.NodeFactory.register_type("sleeps", lambda n, c, ctx: Sleeps(n))
    engine = te.GraphEngine.compile({
        "nodes": {"a": {"type": "sleeps"}, "b": {"type": "sleeps"}},
        "edges": [{"from": te.START_NODE, "to": "a"}, {"from": te.START_NODE, "to": "b"},
                  {"from": "a", "to": te.END_NODE}, {"from": "b", "to": te.END_NODE}]}, te.NodeContext())
    engine.set_worker_count(workers)
    return engine

def stalled_provider():
    source = {"id": "stalls", "family": "openai.chat", "revision": 1, "base_url": silent_server() + "/v1"}
    return t.SchemaProvider(t.load_provider_descriptor(json.dumps(source)), t.ProviderRuntimeOptions("sk", 30000))

def user(text):
    message = t.ChatMessage()
    message.role = "user"
    message.content = text
    return t.portable_message(message)

def tool_graph(tools, llm=False):
    ctx = te.NodeContext(tools=[tool for tool in tools if not isinstance(tool, te.Tool)])
    ctx._pytools = tools
    if llm:
        ctx = te.NodeContext(provider=stalled_provider(), model="m")
    engine = te.GraphEngine.compile({
        "channels": {"messages": {"reducer": "append", "default": []}},
        "nodes": {"n": {"type": "llm_call" if llm else "tool_dispatch"}},
        "edges": [{"from": te.START_NODE, "to": "n"}, {"from": "n", "to": te.END_NODE}]}, ctx)
    asks = [{"role": "user", "content": "go"}]
    if not llm:
        name = tools[0].name if hasattr(tools[0], "name") else tools[0].get_name()
        asks.append({"role": "assistant", "content": "",
                     "tool_calls": [{"id": "1", "name": name, "arguments": "{}"}]})
    return engine, te.RunConfig("t", input={"messages": asks})

class Naps(te.Tool):
    def __init__(self):
        super().__init__("naps")
    def execute(self, args):
        time.sleep(10)
        return "done"

def store_call(store, op):
    class Writes(te.GraphNode):
        def run(self, input):
            return [te.ChannelWrite("x", 1)]
    te.NodeFactory.register_type("writes", lambda n, c, ctx: Writes(n))
    engine = te.GraphEngine.compile({"channels": {"x": {}}, "nodes": {"w": {"type": "writes"}},
                                     "edges": [{"from": te.START_NODE, "to": "w"}, {"from": "w", "to": te.END_NODE}]},
                                    te.NodeContext(), store)
    thread = "ctrl-c-" + uuid.uuid4().hex  # unique, as in a shared database
    engine.run(te.RunConfig(thread))  # a checkpoint to read
    return {"list": lambda: store.list(thread), "load_latest": lambda: store.load_latest(thread),
            "delete_thread": lambda: store.delete_thread(thread), "get_state": lambda: engine.get_state(thread),
            "run": lambda: engine.run(te.RunConfig(thread))}[op]

def backends(name):
    # Every server process that serves a connection named `name`.
    import psycopg
    with psycopg.connect(os.environ["TARVELLO_TEST_PG_URI"], autocommit=True) as admin:
        return [row[0] for row in admin.execute(
            "SELECT pid FROM pg_stat_activity WHERE application_name = %s", (name,))]

case = sys.argv[1]
stall = unstall = lambda: None
if case == "mcp_stdio":
    client = te.mcp.MCPClient([sys.executable, "-c", "import time; time.sleep(60)"])
    call = lambda: client.call_tool("echo", {})
elif case == "mcp_http":
    client = te.mcp.MCPClient(silent_server() + "/mcp")
    call = lambda: client.call_tool("echo", {})
elif case == "a2a":
    client = te.a2a.A2AClient(silent_server())
    call = lambda: client.send_message("hello")
elif case == "program_run":
    host, version = slow_program()
    call = lambda: host.run(version, {}, te.ProgramRunBudget())
elif case == "program_wait":
    host, version = slow_program()
    handles = []
    def call():
        handles.append(host.start(version, {}, te.ProgramRunBudget()))
        handles[-1].wait()

elif case == "tool_slot":
    # Another thread's run holds the one slot of a keyed-exclusive tool.
    entered, release = threading.Event(), threading.Event()
    class Holds(te.Tool):
        def __init__(self):
            super().__init__("holds")
        def execute(self, args):
            entered.set()
            release.wait(30)
            return "done"
    ctx = te.NodeContext()
    ctx._pytools = [Holds()]
    engine = te.GraphEngine.compile({
        "channels": {"messages": {"reducer": "append", "default": []}},
        "nodes": {"tools": {"type": "tool_dispatch"}},
        "edges": [{"from": te.START_NODE, "to": "tools"}, {"from": "tools", "to": te.END_NODE}]}, ctx)
    asks = [{"role": "user", "content": "go"},
            {"role": "assistant", "content": "", "tool_calls": [{"id": "1", "name": "holds", "arguments": "{}"}]}]
    holder = threading.Thread(target=lambda: engine.run(te.RunConfig("a", input={"messages": asks})))
    holder.start()
    entered.wait(30)
    call = lambda: engine.run(te.RunConfig("b", input={"messages": asks}))
elif case in ("parallel_nodes", "one_worker", "parallel_stream"):
    engine = sleepers(1 if case == "one_worker" else 2)
    call = lambda: engine.run(te.RunConfig())
    if case == "parallel_stream":
        call = lambda: engine.run_stream(te.RunConfig(), lambda event: None)
elif case in ("llm_call", "llm_call_stream"):
    engine, config = tool_graph([], llm=True)
    call = lambda: engine.run(config)
    if case == "llm_call_stream":
        call = lambda: engine.run_stream(config, lambda event: None)
elif case == "provider_invoke":
    provider = stalled_provider()
    call = lambda: provider.invoke(t.make_provider_request(provider, "m", [user("hi")]))
elif case == "mcp_tool":
    client = te.mcp.MCPClient([sys.executable, os.path.join(sys.argv[3], "mcp_fake_stdio.py"), "silent_after_list"])
    engine, config = tool_graph(client.get_tools())
    call = lambda: engine.run(config)
elif case == "python_tool":
    engine, config = tool_graph([Naps()])
    call = lambda: engine.run(config)
elif case == "a2a_stream":
    client = te.a2a.A2AClient(silent_server())
    call = lambda: client.send_message_stream("hello", lambda event: None)
elif case == "postgres_connect":
    port = silent_server().rsplit(":", 1)[1]
    call = lambda: te.PostgresCheckpointStore("postgresql://u@127.0.0.1:%s/d" % port, 1)
elif case.startswith("sqlite_"):
    path = os.path.join(tempfile.mkdtemp(), "locked.db")
    if case == "sqlite_open":  # a file another connection holds before any store has set it up
        call = lambda: te.SqliteCheckpointStore(path)
    else:
        store = te.SqliteCheckpointStore(path)
        call = store_call(store, case[len("sqlite_"):])
    # Another connection holds the file's write lock for good.
    other = sqlite3.connect(path, isolation_level=None)
    other.execute("BEGIN EXCLUSIVE" if case == "sqlite_open" else "BEGIN IMMEDIATE")
elif case.startswith("postgres_"):
    # The server stops answering: the processes serving the store's
    # connections are stopped (SIGSTOP) for the round, and go on after it.
    name = sys.argv[4]
    store = te.PostgresCheckpointStore(os.environ["TARVELLO_TEST_PG_URI"] + "?application_name=" + name)
    call = store_call(store, case[len("postgres_"):])
    def stall():
        pids = backends(name)
        assert len(pids) == store.pool_size, pids  # every connection of the store
        for pid in pids:
            os.kill(pid, signal.SIGSTOP)
    unstall = lambda: [os.kill(pid, signal.SIGCONT) for pid in backends(name)]
elif case == "program_compile":
    compiler = te.ProgramCompiler(te.ProgramRegistryBuilder().build())
    # Backtracking that takes far longer than the wall-time limit.
    source = te.ProgramSource.from_javascript("loop.js", '/(a*)*b/.test("a".repeat(64));')
    call = lambda: compiler.compile(source)

for round in range(3):
    stall()
    sent = []
    def interrupt():
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)
    timer = threading.Timer(0.5, interrupt)
    timer.start()
    try:
        call()
        print("completed")
    except KeyboardInterrupt:
        print("interrupted after %.3f" % (time.monotonic() - sent[0]))
    timer.join()
    if round < 2:
        unstall()  # the last round's stall is left to the exit
if case == "program_compile":
    # The abandoned scripts stop with their calls: nothing burns processor
    # time any more (each would run on to its wall-time limit, 60 s).
    time.sleep(0.2)
    before = time.process_time()
    time.sleep(1)
    print("busy %.3f" % (time.process_time() - before))
if case == "program_wait":
    print("runs", " ".join(handle.wait().status.name for handle in handles))
if case == "tool_slot":
    release.set()
    holder.join()
sys.stdout.flush()
"""


CASES = ["mcp_stdio", "mcp_http", "a2a", "a2a_stream", "program_run", "program_wait", "program_compile", "tool_slot",
         "parallel_nodes", "one_worker", "parallel_stream", "llm_call", "llm_call_stream", "provider_invoke",
         "mcp_tool", "python_tool", "postgres_connect"] + ["sqlite_delete_thread", "sqlite_run", "sqlite_open"] + [
             "postgres_" + op for op in ("list", "load_latest", "delete_thread", "get_state", "run")]


def resume_backends(name):
    """Lets the server processes the child stopped go on, whatever became of it."""
    import psycopg

    with psycopg.connect(os.environ["TARVELLO_TEST_PG_URI"], autocommit=True) as admin:
        for (pid,) in admin.execute("SELECT pid FROM pg_stat_activity WHERE application_name = %s", (name,)):
            os.kill(pid, signal.SIGCONT)


@pytest.mark.parametrize("imported_on", ["main", "worker"])
@pytest.mark.parametrize("case", CASES)
def test_ctrl_c_ends_a_blocking_wait_at_once(case, imported_on):
    name = "ctrl_c_" + uuid.uuid4().hex
    if case.startswith("postgres_"):
        pg_uri()  # a skip without the server, a failure in CI
    try:
        # The child exits with the last round's call still waiting (on a
        # peer, a lock, a stopped server): the exit must not wait for it.
        out = subprocess.run([sys.executable, "-c", CHILD, case, imported_on, PEERS_DIR, name], capture_output=True,
                             text=True, timeout=60, env=child_env())
    finally:
        if case.startswith("postgres_"):
            resume_backends(name)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert len(lines) >= 3 and all(line.startswith("interrupted after") for line in lines[:3]), out.stdout + out.stderr
    # The call would have waited 10 s (nodes, tools, the program), 30 s (a
    # request or slot timeout), the busy timeout, the script's wall time or
    # for ever; far less, with room for a loaded, sanitized build.
    assert max(float(line.split()[-1]) for line in lines[:3]) < 2.5, out.stdout
    if case == "program_wait":
        assert lines[3] == "runs Cancelled Cancelled Cancelled"  # each run stopped with its wait
    if case == "program_compile":
        assert float(lines[3].split()[1]) < 0.5, lines[3]
