import os
import subprocess
import sys

import pytest

import _tarvello_testing  # noqa: F401  the test-only extension: its absence fails

EXIT_SCRIPT = """
import asyncio, atexit, sys, threading
sys.path.insert(0, {testing!r})
# Registered first, so it runs last of the exit handlers: the module's
# threads still run then (they end at finalisation, after every handler).
atexit.register(lambda: print("stopped" if t.runtime_stopped() else "running", flush=True))
import tarvello_engine, _tarvello_testing as t
events = []
async def start():
    return {spawn}
loop = asyncio.new_event_loop()
future = loop.run_until_complete(start())
if {loop_keeps_running!r}:
    threading.Thread(target=loop.run_forever, daemon=True).start()
else:
    loop.run_until_complete(asyncio.sleep(0.05))
print("exiting", flush=True)
"""


@pytest.mark.parametrize(
    "spawn, loop_keeps_running",
    [
        ('t.spawn_value("late", delay_ms=60000)', False),  # suspended on a timer
        ("t.spawn_python_error(lambda: 1 / 0, delay_ms=60000)", False),  # holding a stored Python error
        ("t.spawn_ticker(events.append, 1, 10**6)", False),  # emitting to a loop that no longer runs
        ("t.spawn_ticker(events.append, 1, 10**6)", True),  # emitting to a loop still running on a daemon thread
    ],
)
def test_exit_with_an_operation_pending(spawn, loop_keeps_running):
    script = EXIT_SCRIPT.format(
        testing=os.environ.get("TARVELLO_TESTING_DIR", ""), spawn=spawn, loop_keeps_running=loop_keeps_running
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60, env=env)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "exiting\nrunning\n"
    assert out.stderr == ""


AT_EXIT_BEFORE_IMPORT = """
import atexit, threading, time
results = []

def at_exit():
    # Registered before the import: it runs after the package's own atexit
    # callback, and still gets the daemon thread's result, and runs a graph.
    worker.join(30)
    print("joined", results, flush=True)
    print("ran", engine.run(te.RunConfig("at-exit")).output["channels"]["n"], flush=True)

atexit.register(at_exit)
import tarvello_engine as te

class Slow(te.GraphNode):
    def run(self, input):
        time.sleep(0.3)
        return [te.ChannelWrite("n", 1)]

te.NodeFactory.register_type("slow_at_exit", lambda n, c, ctx: Slow(n))
engine = te.GraphEngine.compile({"channels": {"n": {}}, "nodes": {"s": {"type": "slow_at_exit"}},
                                 "edges": [{"from": te.START_NODE, "to": "s"}, {"from": "s", "to": te.END_NODE}]},
                                te.NodeContext())
engine.set_worker_count(2)
worker = threading.Thread(target=lambda: results.append(engine.run(te.RunConfig("daemon")).status.name), daemon=True)
worker.start()
time.sleep(0.1)  # the run is in its node
"""


def test_an_atexit_handler_registered_before_the_import_gets_a_daemon_threads_result():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", AT_EXIT_BEFORE_IMPORT], capture_output=True, text=True, timeout=60,
                         env=env)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0].startswith("joined [") and lines[0] != "joined []", out.stdout + out.stderr
    assert lines[1].startswith("ran "), out.stdout + out.stderr


BUSY_DAEMONS_AT_EXIT = """
import json, os, socket, sys, tempfile, threading, time
import tarvello_engine as te
from tarvello_engine import _tarvello as t

def forever(fn):
    def loop():
        while True:
            try:
                fn()
            except Exception:
                pass
    threading.Thread(target=loop, daemon=True).start()

# PostgreSQL logins (libpq and OpenSSL), saves to SQLite, provider calls
# (libcurl) on daemon threads, all still going as the interpreter exits.
forever(lambda: te.PostgresCheckpointStore(os.environ["TARVELLO_TEST_PG_URI"], 1))
class Writes(te.GraphNode):
    def run(self, input):
        return [te.ChannelWrite("x", 1)]
te.NodeFactory.register_type("writes_at_exit", lambda n, c, ctx: Writes(n))
engine = te.GraphEngine.compile({"channels": {"x": {}}, "nodes": {"w": {"type": "writes_at_exit"}},
                                 "edges": [{"from": te.START_NODE, "to": "w"}, {"from": "w", "to": te.END_NODE}]},
                                te.NodeContext(), te.SqliteCheckpointStore(os.path.join(tempfile.mkdtemp(), "c.db")))
forever(lambda: engine.run(te.RunConfig("exit")))
server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen(64)
threading.Thread(target=lambda: [server.accept()[0].close() for _ in iter(int, 1)], daemon=True).start()
source = {"id": "closes", "family": "openai.chat", "revision": 1,
          "base_url": "http://127.0.0.1:%d/v1" % server.getsockname()[1]}
provider = t.SchemaProvider(t.load_provider_descriptor(json.dumps(source)), t.ProviderRuntimeOptions("sk", 2000))
message = t.ChatMessage()
message.role, message.content = "user", "hi"
request = t.make_provider_request(provider, "m", [t.portable_message(message)])
forever(lambda: provider.invoke(request))
time.sleep(0.2)
if len(sys.argv) > 1:
    # An early clearing of the atexit callbacks is no exit: the module's
    # shutdown still comes at the real one.
    import atexit
    getattr(atexit, sys.argv[1])()
    time.sleep(0.1)
"""


def exit_statuses(runs, *args):
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "engine"))
    from _checkpoint_db import pg_uri

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), TARVELLO_TEST_PG_URI=pg_uri())
    runs = [subprocess.Popen([sys.executable, "-c", BUSY_DAEMONS_AT_EXIT, *args], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=env) for _ in range(runs)]
    statuses = [(run.wait(120), run.stderr.read()) for run in runs]
    for run in runs:
        run.stdout.close()
        run.stderr.close()
    return statuses


def test_exits_with_daemon_threads_in_postgres_sqlite_and_provider_calls_end_with_status_0():
    statuses = exit_statuses(int(os.environ.get("TARVELLO_EXIT_RUNS", "40")))
    assert [status for status, _ in statuses] == [0] * len(statuses), [err for status, err in statuses if status][:3]


@pytest.mark.parametrize("early", ["_clear", "_run_exitfuncs"])
def test_an_early_atexit_clearing_still_ends_the_daemon_threads_runs_at_exit(early):
    statuses = exit_statuses(12, early)
    assert [status for status, _ in statuses] == [0] * len(statuses), [err for status, err in statuses if status][:3]
