"""Servers that would hold the caller or the whole interpreter: a call ends by
its own timeout whatever the server sends, dropping a client never stops
other Python threads, the exit of the interpreter ends a server whose call is
still in flight, and no text the server echoes carries the caller's token."""
import os
import subprocess
import sys
import threading
import time

import pytest

from mcp_helpers import PEERS, children, config, fake_argv
from tarvello_engine._tarvello import mcp

sys.path.insert(0, str(PEERS))
from mcp_hostile_http import HostileProcess  # noqa: E402

TIMEOUT = 1.0
MARGIN = 3.0  # generous: a loaded two-core machine


@pytest.fixture(scope="module")
def hostile():
    with HostileProcess() as peer:
        yield peer


@pytest.mark.parametrize("mode, answer", [
    ("slowpings", "after_pings"),  # twenty pings whose answers the server holds 10 s each
    ("silent", None),              # never answers
])
def test_http_calls_end_within_their_timeout(hostile, mode, answer):
    client = mcp.MCPClient("%s/%s/mcp" % (hostile.base_url, mode), config(TIMEOUT))
    client.initialize()
    started = time.monotonic()
    if answer is None:
        with pytest.raises(mcp.MCPError, match="timed out"):
            client.list_tools()
    else:
        assert [t.name for t in client.list_tools().tools] == [answer]
    assert time.monotonic() - started < TIMEOUT + MARGIN


@pytest.mark.parametrize("where", ["http", "stdio"])
def test_a_message_is_its_whole_text(hostile, where):
    # A valid message followed by a NUL and garbage is not a valid message.
    if where == "http":
        client = mcp.MCPClient("%s/nul/mcp" % hostile.base_url, config(5))
    else:
        client = mcp.MCPClient(fake_argv("nul"))
    with pytest.raises(mcp.MCPError, match="NUL"):
        client.list_tools()


def test_echoed_tokens_are_redacted(hostile, capfd):
    canary = "canary-51e0b7a2"
    url = "%s/echo/mcp?key=%s-url" % (hostile.base_url, canary)
    client = mcp.MCPClient(url, config(5, headers=[("Authorization", "Bearer " + canary)]))
    failures = []
    for call in (lambda: client.call_tool("echo"), lambda: client.list_tools()):
        with pytest.raises(mcp.MCPError) as info:
            call()
        failures.append(info.value)
    assert all("refused" in str(e) and "[redacted]" in str(e) for e in failures)
    shown = "".join(str(e) + repr(e) + repr(e.args) for e in failures) + "".join(capfd.readouterr())
    assert canary not in shown


def counting_while(drop):
    """How far a background thread counted while `drop()` ran, and how long it took."""
    count, stop = [0], threading.Event()

    def counter():
        while not stop.is_set():
            count[0] += 1
            time.sleep(0.001)

    thread = threading.Thread(target=counter)
    thread.start()
    time.sleep(0.05)
    start_count, started = count[0], time.monotonic()
    drop()
    elapsed = time.monotonic() - started
    counted = count[0] - start_count
    stop.set()
    thread.join()
    return counted, elapsed


STUBBORN = [sys.executable, "-c",
            "import signal, time; signal.signal(signal.SIGTERM, signal.SIG_IGN); time.sleep(60)"]


def stubborn_client(hostile):
    # Ignores its input closing and SIGTERM: grace period, SIGTERM period, SIGKILL.
    return mcp.MCPClient(STUBBORN)


def slow_delete_client(hostile):
    # Holds the closing DELETE 3 s.
    client = mcp.MCPClient("%s/slowdelete/mcp" % hostile.base_url, config(5))
    client.initialize()
    return client


def stubborn_tool(hostile):
    # The last tool of a server that takes no notice of its input closing.
    tools = mcp.MCPClient(fake_argv("silent_after_list")).get_tools()
    return tools[0]


@pytest.mark.parametrize("make", [stubborn_client, slow_delete_client, stubborn_tool])
def test_dropping_a_client_or_tool_lets_other_threads_run(hostile, make):
    kids = children()
    refs = [make(hostile)]
    counted, elapsed = counting_while(refs.clear)
    assert elapsed > 1.0  # the drop did wait for the server...
    assert counted > elapsed * 100  # ...while the other thread kept counting (1 ms steps, loosely)
    assert children().keys() <= kids.keys()


EXIT_SCRIPT = """
import sys, threading, time
from tarvello_engine._tarvello import mcp
client = mcp.MCPClient(sys.argv[1:])
client.initialize()
threading.Thread(target=lambda: client.call_tool("slow"), daemon=True).start()
time.sleep(0.3)
print("ready", flush=True)
"""


def test_exiting_with_a_call_in_flight_ends_the_server():
    # The server ignores its input closing; only the exit's ending of it stops it.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    before = set(int(p) for p in os.listdir("/proc") if p.isdigit())
    proc = subprocess.run([sys.executable, "-c", EXIT_SCRIPT] + fake_argv("silent"), env=env,
                          capture_output=True, text=True, timeout=60)
    assert proc.stdout.strip() == "ready", proc.stderr
    left = []
    for pid in set(int(p) for p in os.listdir("/proc") if p.isdigit()) - before:
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                if b"mcp_fake_stdio.py" in f.read():
                    left.append(pid)
        except OSError:
            pass
    assert left == []
