"""Ctrl-C during a blocking call that waits on something that does not come: a
peer that never answers, a program whose node runs on, a tool slot another
run holds, nodes of a step that sleep, a vendor that stalls, a database that
is locked or stops answering, a script that loops, a governed provider call
whose vendor stalls. Each case runs in a child interpreter that gets SIGINT
half a second into the call, three rounds one after another (nothing an
abandoned call leaves behind may hold up the next), with the package imported
on the main thread or first on a worker thread, and once in a child forked
from a worker thread. A second Python thread keeps running during every wait
but those that keep the GIL as their bindings must (a SQLite store's wait for
another connection's lock), which end at Ctrl-C all the same."""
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
import json, os, signal, socket, sqlite3, subprocess, sys, tempfile, threading, time, uuid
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
    forks = iter(range(100))
    return {"list": lambda: store.list(thread), "load_latest": lambda: store.load_latest(thread),
            "delete_thread": lambda: store.delete_thread(thread), "get_state": lambda: engine.get_state(thread),
            "run": lambda: engine.run(te.RunConfig(thread)),
            "update_state": lambda: engine.update_state(thread, {"x": 2}),
            "fork": lambda: engine.fork(thread, "%s-fork-%d" % (thread, next(forks)))}[op]

def backends(name):
    # Every server process that serves a connection named `name`.
    import psycopg  # imported before any Ctrl-C: see the postgres cases
    with psycopg.connect(os.environ["TARVELLO_TEST_PG_URI"], autocommit=True) as admin:
        return [row[0] for row in admin.execute(
            "SELECT pid FROM pg_stat_activity WHERE application_name = %s", (name,))]

case = sys.argv[1]
stall = unstall = lambda: None
if case == "forked_worker":
    # A child forked from a thread other than the main one: that thread is
    # the child's main thread, where its signals are handled. The child runs
    # this script for a stalled provider call.
    status = []
    def fork_and_run():
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                sys.argv[1:3] = ["provider_invoke", "main"]
                exec(sys.argv[-1], {"__name__": "__main__"})
                code = 0
            except BaseException:
                import traceback
                traceback.print_exc()
            finally:
                sys.stdout.flush()
                os._exit(code)
        status.append(os.waitpid(pid, 0)[1])
    forker = threading.Thread(target=fork_and_run)
    forker.start()
    forker.join()
    sys.exit(os.waitstatus_to_exitcode(status[0]))

ticks = [0]
def tick():
    # A second Python thread: it keeps running during a wait that releases
    # the GIL, and stands still during one that keeps it.
    while True:
        ticks[0] += 1
        time.sleep(0.001)
threading.Thread(target=tick, daemon=True).start()

def governed(case):
    # A controlled provider, an interposition controller or a strict profile
    # over SQLite stores, whose vendor never answers.
    sys.path.insert(0, sys.argv[6])
    import runtime_scene as rs
    class Vendor:
        base_url = silent_server()
    tmp = tempfile.mkdtemp()
    guarantee = t.RuntimeGuaranteeProfile.Recorded if case == "interposition_invoke" else t.RuntimeGuaranteeProfile.Strict
    feed = rs.Feed(os.path.join(tmp, "context.db"), guarantee)
    p = rs.provider(Vendor)
    dispatch = t.SQLiteProviderDispatchReceiptStore(os.path.join(tmp, "dispatch.db"))
    ids = iter(range(100))
    if case.startswith("controlled_"):
        controlled = t.ControlledProvider(p, dispatch, "fake-chat@1")
        def call():
            prepared, receipt = t.RuntimeTurnAssembler(feed.store).assemble(p, rs.OWNER, feed.epoch, rs.request(p))
            return controlled.dispatch_prepared("d-%d" % next(ids), receipt, prepared)
        return call
    if case == "interposition_invoke":
        runtime = t.RuntimeInterpositionController(p, feed.store, dispatch, "fake-chat@1")
    else:
        runtime = t.StrictRuntimeProfile(p, feed.store, dispatch, t.create_hook_runtime([], {}), "fake-chat@1", 0)
    runtime.activate(rs.OWNER, feed.epoch)
    return lambda: runtime.invoke(rs.request(p))

def held_by_another(path, exclusive=False):
    # Another connection holds the file's write lock for good.
    other = sqlite3.connect(path, isolation_level=None)
    other.execute("BEGIN EXCLUSIVE" if exclusive else "BEGIN IMMEDIATE")
    return other

if case in ("controlled_dispatch_prepared", "interposition_invoke", "strict_invoke"):
    call = governed(case)
elif case == "artifact_execute":
    sys.path.insert(0, sys.argv[5])
    import _tarvello_testing
    artifacts = _tarvello_testing.make_job_server_provider(silent_server(), "jobs")
    call = lambda: artifacts.execute(t.ArtifactRequest("render", {}))
elif case in ("context_store_open", "receipt_store_open"):
    path = os.path.join(tempfile.mkdtemp(), "locked.db")
    make = t.SQLiteContextStore if case == "context_store_open" else t.SQLiteProviderDispatchReceiptStore
    call = lambda: make(path)
    other = held_by_another(path, exclusive=True)
elif case in ("context_store_write", "receipt_store_write"):
    # Writes that keep the GIL, as their bindings must: their wait for the
    # lock still ends at Ctrl-C.
    sys.path.insert(0, sys.argv[6])
    import runtime_scene as rs
    path = os.path.join(tempfile.mkdtemp(), "locked.db")
    if case == "context_store_write":
        store = t.SQLiteContextStore(path)
        call = lambda: store.put_artifact(rs.OWNER, rs.artifact("note", rs.BEFORE, 1))
    else:
        store = t.SQLiteProviderDispatchReceiptStore(path)
        def call():
            d = t.ProviderDispatchReceiptData()
            d.dispatch_id, d.provider_binding_identity, d.assembly_receipt_id = "d", "fake-chat@1", "a"
            d.normalized_request_digest, d.model = "sha256:" + "0" * 64, "m"
            return store.persist(t.ProviderDispatchReceipt.create(d))
    other = held_by_another(path)
elif case in ("sqlite_update_state", "sqlite_fork"):
    path = os.path.join(tempfile.mkdtemp(), "locked.db")
    call = store_call(te.SqliteCheckpointStore(path), case[len("sqlite_"):])
    other = held_by_another(path)
elif case == "mcp_stdio":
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
elif case == "subgraph_parallel":
    # The sleepers' step inside a subgraph: a run inside the run.
    inner = {"nodes": {"a": {"type": "sleeps"}, "b": {"type": "sleeps"}},
             "edges": [{"from": te.START_NODE, "to": "a"}, {"from": te.START_NODE, "to": "b"},
                       {"from": "a", "to": te.END_NODE}, {"from": "b", "to": te.END_NODE}]}
    sleepers(2)
    engine = te.GraphEngine.compile({
        "nodes": {"s": {"type": "subgraph", "config": {"definition": inner}}},
        "edges": [{"from": te.START_NODE, "to": "s"}, {"from": "s", "to": te.END_NODE}]}, te.NodeContext())
    engine.set_worker_count(2)
    call = lambda: engine.run(te.RunConfig())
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
elif case == "postgres_rest":
    # The server stops answering once the run is past its first await: the
    # tasks of a fan-out stop it, and the save after their step waits on it.
    name = sys.argv[4]
    # A Ctrl-C that lands inside a first import leaves a half-made package
    # behind (asyncio's, under psycopg): the node that stops the server
    # may run on this thread, so the import is done before any round.
    backends(name)
    store = te.PostgresCheckpointStore(os.environ["TARVELLO_TEST_PG_URI"] + "?application_name=" + name)
    stalled = []
    class Fans(te.GraphNode):
        def run(self, input):
            return [te.Send("w", {}), te.Send("w", {})]
    class Stops(te.GraphNode):
        def run(self, input):
            if not stalled:
                stalled.append(True)
                for pid in backends(name):
                    os.kill(pid, signal.SIGSTOP)
            return [te.ChannelWrite("x", [1])]
    te.NodeFactory.register_type("fans", lambda n, c, ctx: Fans(n))
    te.NodeFactory.register_type("stops", lambda n, c, ctx: Stops(n))
    engine = te.GraphEngine.compile({
        "channels": {"x": {"reducer": "append", "default": []}},
        "nodes": {"fan": {"type": "fans"}, "w": {"type": "stops"}},
        "edges": [{"from": te.START_NODE, "to": "fan"}, {"from": "w", "to": te.END_NODE}]}, te.NodeContext(), store)
    engine.set_worker_count(2)
    call = lambda: engine.run(te.RunConfig("rest-" + uuid.uuid4().hex))
    def unstall():
        stalled.clear()
        for pid in backends(name):
            os.kill(pid, signal.SIGCONT)
elif case.startswith("postgres_"):
    # The server stops answering: the processes serving the store's
    # connections are stopped (SIGSTOP) for the round, and go on after it.
    name = sys.argv[4]
    backends(name)  # the first import, before any Ctrl-C
    store = te.PostgresCheckpointStore(os.environ["TARVELLO_TEST_PG_URI"] + "?application_name=" + name)
    call = store_call(store, case[len("postgres_"):])
    def stall():
        if case in ("postgres_run", "postgres_delete_thread"):
            # These hold the thread first, through a session the store keeps
            # for its holders once made: made now, it is stopped too.
            call()
        pids = backends(name)
        # Every connection of the store: its pool's, and the sessions it
        # keeps for holders of threads.
        assert len(pids) >= store.pool_size, pids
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
    if case in ("receipt_store_open", "receipt_store_write", "context_store_write", "sqlite_update_state",
                "sqlite_fork"):
        # A wait that keeps the GIL holds every Python thread (a timer's
        # too): Ctrl-C comes from outside, as a terminal's does.
        sent.append(time.monotonic() + 0.5)
        timer = subprocess.Popen(["/bin/sh", "-c", "sleep 0.5; kill -INT %d" % os.getpid()])
        timer.join = timer.wait
    started = ticks[0]
    if isinstance(timer, threading.Timer):
        timer.start()
    try:
        call()
        print("completed")
    except KeyboardInterrupt:
        print("interrupted after %.3f ticks %d" % (time.monotonic() - sent[0], ticks[0] - started))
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
         "parallel_nodes", "one_worker", "parallel_stream", "subgraph_parallel", "llm_call", "llm_call_stream", "provider_invoke",
         "mcp_tool", "python_tool", "postgres_connect"] + ["sqlite_delete_thread", "sqlite_run", "sqlite_open"] + [
             "postgres_" + op for op in ("list", "load_latest", "delete_thread", "get_state", "run", "rest")] + [
             "controlled_dispatch_prepared", "interposition_invoke", "strict_invoke",
             "artifact_execute", "context_store_open", "forked_worker"]
# Waits that keep the GIL, as their bindings must (the rest release it): a
# SQLite store's wait for another connection's lock, which its busy handler
# ends at Ctrl-C.
KEEP_GIL = ["receipt_store_open", "receipt_store_write", "context_store_write", "sqlite_update_state", "sqlite_fork"]
CASES += KEEP_GIL

# The bindings that wait outside the process, as the build check lists them
# (cmake/gil_releases.txt), and the rows above that wait in each.
ROWS = {
    "SQLiteContextStore()": "context_store_open", "ContextStore.hydrate_records": "context_store_open",
    "ContextStore.history_record_by_message_id": "context_store_open",
    "ControlledProvider.dispatch": "controlled_dispatch_prepared",
    "ControlledProvider.dispatch_prepared": "controlled_dispatch_prepared",
    "RuntimeInterpositionController.invoke": "interposition_invoke", "StrictRuntimeProfile.invoke": "strict_invoke",
    "SqliteCheckpointStore()": "sqlite_open", "PostgresCheckpointStore()": "postgres_connect",
    "GraphEngine.run": "sqlite_run", "GraphEngine.run_stream": "parallel_stream", "GraphEngine.resume": "llm_call",
    "GraphEngine.resume_from": "llm_call", "GraphEngine.get_state": "postgres_get_state",
    "GraphEngine.get_state_history": "postgres_list", "GraphEngine.update_state": "sqlite_update_state",
    "GraphEngine.fork": "sqlite_fork", "ProgramCompiler.compile": "program_compile",
    "LocalProgramHost.compile": "program_compile", "LocalProgramHost.compile_admit": "program_compile",
    "LocalProgramHost.run": "program_run", "ProgramHandle.wait": "program_wait",
    "A2AClient.send_message_stream": "a2a_stream", "MCPTool.execute": "mcp_tool",
    "ArtifactProvider.execute": "artifact_execute", "Provider.dispatch": "provider_invoke",
    "Provider.invoke": "provider_invoke",
}
for name in ("save", "load_latest", "load_by_id", "list", "delete_thread", "requires_managed_budget", "put_writes",
             "get_writes", "clear_writes"):
    ROWS["CheckpointStore." + name] = "sqlite_delete_thread"
for name in ("fetch_agent_card", "send_message", "get_task", "cancel_task"):
    ROWS["A2AClient." + name] = "a2a"
for name in ("initialize", "list_tools", "get_tools", "get_tool_definitions", "call_tool", "call_tool_result"):
    ROWS["MCPClient." + name] = "mcp_http"


def test_the_table_has_a_row_for_every_binding_the_build_check_lists():
    # Bindings of one kind share a row: the same wait (a store's lock, a
    # peer's request) behind each of them.
    listed = []
    for line in (Path(__file__).resolve().parents[3] / "cmake" / "gil_releases.txt").read_text().splitlines():
        if line.startswith("waits "):
            listed += [name.strip() for name in line.split("|", 1)[1].split(",")]
    assert sorted(listed) == sorted(ROWS) and set(ROWS.values()) <= set(CASES)


TESTING_DIR = os.environ.get("TARVELLO_TESTING_DIR", str(Path(__file__).resolve().parents[3] / "build" / "testing"))
CONTEXT_TESTS = str(Path(__file__).resolve().parents[1] / "context")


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
        out = subprocess.run([sys.executable, "-c", CHILD, case, imported_on, PEERS_DIR, name, TESTING_DIR,
                              CONTEXT_TESTS, CHILD], capture_output=True, text=True, timeout=60, env=child_env())
    finally:
        if case.startswith("postgres_"):
            resume_backends(name)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert len(lines) >= 3 and all(line.startswith("interrupted after") for line in lines[:3]), out.stdout + out.stderr
    # The call would have waited 10 s (nodes, tools, the program), 30 s (a
    # request or slot timeout), the busy timeout, the script's wall time or
    # for ever; far less, with room for a loaded, sanitized build.
    assert max(float(line.split()[2]) for line in lines[:3]) < 2.5, out.stdout
    if case not in KEEP_GIL:
        # Another Python thread ran while the call waited.
        assert min(int(line.split()[-1]) for line in lines[:3]) > 0, out.stdout
    if case == "program_wait":
        assert lines[3] == "runs Cancelled Cancelled Cancelled"  # each run stopped with its wait
    if case == "program_compile":
        assert float(lines[3].split()[1]) < 0.5, lines[3]
