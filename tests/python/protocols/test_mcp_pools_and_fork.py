"""The module's thread pools under load and across fork: interruptible calls
have threads that awaitable runs cannot take, a call its caller abandoned
ends its transfer, and a forked child starts with pools of its own. Each
case runs in a child interpreter, against the SDK's MCP server over HTTP."""
import subprocess
import sys

from support import child_env

PRELUDE = r"""
import asyncio, os, signal, socket, sys, threading, time
import tarvello_engine as te
from tarvello_engine._tarvello import mcp

def client(url, timeout=10):
    cfg = mcp.MCPClientConfig()
    cfg.request_timeout = float(timeout)
    return mcp.MCPClient(url, cfg)

def one_node_engine(node_class, workers=1):
    name = "n%d" % id(node_class)
    te.NodeFactory.register_type(name, lambda n, c, ctx: node_class(n))
    nodes = {"a": {"type": name}, "b": {"type": name}} if workers > 1 else {"a": {"type": name}}
    engine = te.GraphEngine.compile({
        "channels": {"out": {"reducer": "append", "default": []}},
        "nodes": nodes,
        "edges": [{"from": te.START_NODE, "to": n} for n in nodes] + [{"from": n, "to": te.END_NODE} for n in nodes]},
        te.NodeContext())
    engine.set_worker_count(workers)
    return engine
"""

BUSY_RUNS_AND_ABANDONED_CALLS = PRELUDE + r"""
# A peer that accepts connections and never answers; it counts the ones the
# client closed.
hung_server = socket.socket()
hung_server.bind(("127.0.0.1", 0))
hung_server.listen(256)
counts = {"opened": 0, "closed": 0}
lock = threading.Lock()
def serve(conn):
    while conn.recv(65536):
        pass
    with lock:
        counts["closed"] += 1
def accept():
    while True:
        conn, _ = hung_server.accept()
        with lock:
            counts["opened"] += 1
        threading.Thread(target=serve, args=(conn,), daemon=True).start()
threading.Thread(target=accept, daemon=True).start()
hung = client("http://127.0.0.1:%d/mcp" % hung_server.getsockname()[1], 30)

# 66 awaitable runs, each busy until released (at the latest after 30 s, so
# that a call stuck behind them still ends).
release, entered = threading.Event(), []
timer = threading.Timer(30, release.set)
timer.daemon = True
timer.start()
class Busy(te.GraphNode):
    def run(self, input):
        entered.append(1)
        release.wait()
        return [te.ChannelWrite("out", 1)]
engine = one_node_engine(Busy)
loop = asyncio.new_event_loop()
threading.Thread(target=loop.run_forever, daemon=True).start()
async def run(i):
    return await engine.run_async(te.RunConfig("r%d" % i))
runs = [asyncio.run_coroutine_threadsafe(run(i), loop) for i in range(66)]
while len(entered) < 64:
    time.sleep(0.01)

# 70 calls to the hung peer, each abandoned by a signal handler that raises.
class Abandon(Exception):
    pass
def abandon(*_):
    raise Abandon()
signal.signal(signal.SIGALRM, abandon)
for _ in range(70):
    signal.setitimer(signal.ITIMER_REAL, 0.02)
    try:
        hung.call_tool("echo", {})
    except Abandon:
        pass

healthy = client(sys.argv[1], 10)
started = time.monotonic()
assert healthy.call_tool("echo", {"n": 1})["content"][0]["text"] == '{"n": 1}'
print("call %.3f" % (time.monotonic() - started))
deadline = time.monotonic() + 10
while time.monotonic() < deadline and (counts["opened"] == 0 or counts["closed"] < counts["opened"]):
    time.sleep(0.05)
print("abandoned connections %d closed %d" % (counts["opened"], counts["closed"]))
release.set()
print("runs", sum(1 for r in runs if r.result(60).status.name == "Completed"))
sys.stdout.flush()
"""

FORKED_CHILDREN = PRELUDE + r"""
import multiprocessing, traceback
url = sys.argv[1]
parent = os.getpid()
parents_client = client(url)
class Writes(te.GraphNode):
    def run(self, input):
        return [te.ChannelWrite("out", 1)]
engine = one_node_engine(Writes)
meet = threading.Barrier(2)
class Meets(te.GraphNode):
    def run(self, input):
        # Both nodes of the step at once, as a pool of two workers runs them:
        # one after another, the first would wait here in vain.
        meet.wait(10)
        return [te.ChannelWrite("out", 1)]
parallel = one_node_engine(Meets, workers=2)

def both():
    # An MCP call on the main thread (the parent's client refuses a child,
    # which makes one of its own) and awaitable runs, one of them with the
    # parent's worker pool, whose nodes run in parallel.
    if os.getpid() != parent:
        try:
            parents_client.call_tool("echo", {"n": 1})
            raise AssertionError("the parent's client answered a child")
        except mcp.MCPError as error:
            assert "a forked child cannot use it" in str(error), error
    c = parents_client if os.getpid() == parent else client(url)
    assert c.call_tool("echo", {"n": 1})["content"][0]["text"] == '{"n": 1}'
    async def run(e):
        return await e.run_async(te.RunConfig("t"))
    for e, writes in ((engine, [1]), (parallel, [1, 1])):
        result = asyncio.run(run(e))
        out = result.output["channels"]["out"]
        assert (out["value"] if isinstance(out, dict) else out) == writes, result.output

def in_child():
    signal.alarm(60)  # a hang ends the child, and shows in its exit status
    try:
        both()
    except BaseException:
        traceback.print_exc()
        os._exit(1)
    os._exit(0)

both()
pid = os.fork()
if pid == 0:
    in_child()
print("fork", os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
process = multiprocessing.get_context("fork").Process(target=in_child)
process.start()
process.join(120)
print("multiprocessing", process.exitcode)
both()
print("parent ok")
sys.stdout.flush()
"""

FORK_DURING_HANDSHAKE = PRELUDE + r"""
# A server that accepts connections and never answers: a handshake with it
# holds the session's handshake lock until its timeout.
silent = socket.socket()
silent.bind(("127.0.0.1", 0))
silent.listen(16)
held = []
threading.Thread(target=lambda: [held.append(silent.accept()) for _ in iter(int, 1)], daemon=True).start()
shared = client("http://127.0.0.1:%d/mcp" % silent.getsockname()[1], 2)
def handshake():
    try:
        shared.initialize()
    except Exception:
        pass
other = threading.Thread(target=handshake)
other.start()
time.sleep(0.5)  # the other thread's handshake is under way
pid = os.fork()
if pid == 0:
    # That thread does not exist here, nor is the session the child's: the
    # client refuses at once, never waiting for the parent's handshake.
    signal.alarm(20)
    started = time.monotonic()
    try:
        shared.initialize()
    except mcp.MCPError as error:
        os._exit(0 if "a forked child cannot use it" in str(error) and time.monotonic() - started < 1 else 2)
    os._exit(1)
print("fork", os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
other.join()
sys.stdout.flush()
"""


def run_child(script, peer=None):
    out = subprocess.run([sys.executable, "-c", script] + ([peer.url] if peer else []), capture_output=True,
                         text=True, timeout=240, env=child_env())
    assert out.returncode == 0, out.stdout + out.stderr
    return out.stdout.splitlines()


def test_busy_runs_and_abandoned_calls_leave_a_call_its_timeout(http_peer):
    call, abandoned, runs = run_child(BUSY_RUNS_AND_ABANDONED_CALLS, http_peer)
    # 16 ms on an idle machine; far under the call's 10 s timeout, and under
    # the 30 s the runs are held.
    assert float(call.split()[1]) < 5, call
    # Every abandoned call ended its transfer (the peer saw its connection
    # close), rather than holding a thread until its own timeout.
    _, _, opened, _, closed = abandoned.split()
    assert int(opened) > 0 and closed == opened, abandoned
    assert runs == "runs 66"


def test_forked_children_make_calls_and_awaitable_runs(http_peer):
    assert run_child(FORKED_CHILDREN, http_peer) == ["fork 0", "multiprocessing 0", "parent ok"]


def test_a_child_forked_during_a_handshake_is_refused_at_once():
    assert run_child(FORK_DURING_HANDSHAKE) == ["fork 0"]


INHERITED_STDIO_CLIENT = PRELUDE + r"""
import json, multiprocessing
argv = json.loads(sys.argv[1])
shared = mcp.MCPClient(argv)
assert shared.call_tool("echo", {"n": 0})["content"][0]["text"] == '{"n": 0}'

def in_child():
    # The parent's server and request ids are not the child's: the
    # inherited client refuses, and a new one works.
    signal.alarm(60)
    try:
        shared.call_tool("echo", {"who": "child"})
    except mcp.MCPError as error:
        assert "a forked child cannot use it" in str(error), error
    else:
        os._exit(2)
    own = mcp.MCPClient(argv)
    assert own.call_tool("echo", {"who": "own"})["content"][0]["text"] == '{"who": "own"}'
    os._exit(0)

for round in range(5):
    pid = os.fork()
    if pid == 0:
        in_child()
    # The parent's calls, meanwhile and after, get the parent's answers.
    for n in range(1, 5):
        assert shared.call_tool("echo", {"n": n})["content"][0]["text"] == '{"n": %d}' % n
    assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0
process = multiprocessing.get_context("fork").Process(target=in_child)
process.start()
process.join(120)
assert shared.call_tool("echo", {"n": 9})["content"][0]["text"] == '{"n": 9}'
print("parent ok", process.exitcode)
sys.stdout.flush()
"""


def test_a_child_using_an_inherited_stdio_client_never_changes_the_parents_answers():
    import json

    from mcp_helpers import stdio_argv

    out = subprocess.run([sys.executable, "-c", INHERITED_STDIO_CLIENT, json.dumps(stdio_argv())],
                         capture_output=True, text=True, timeout=240, env=child_env())
    assert out.returncode == 0, out.stdout + out.stderr
    assert out.stdout.splitlines() == ["parent ok 0"]
