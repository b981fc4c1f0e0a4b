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
    # Its server inherits a mark no other test's server has (tests run side by side).
    mark = "TARVELLO_EXIT_TEST_MARK=%d-%d" % (os.getpid(), time.monotonic_ns())
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), TARVELLO_EXIT_TEST_MARK=mark.split("=", 1)[1])
    proc = subprocess.run([sys.executable, "-c", EXIT_SCRIPT] + fake_argv("silent"), env=env,
                          capture_output=True, text=True, timeout=60)
    assert proc.stdout.strip() == "ready", proc.stderr
    left = []
    for pid in (int(p) for p in os.listdir("/proc") if p.isdigit()):
        try:
            with open("/proc/%d/environ" % pid, "rb") as f:
                if mark.encode() in f.read().split(b"\0"):
                    left.append(pid)
        except OSError:
            pass
    assert left == []


def test_a_call_the_server_read_is_not_sent_again(hostile):
    # The server reads the call on the connection the handshake left open,
    # then closes it without an answer: the call may have run, so it fails
    # rather than go out a second time.
    client = mcp.MCPClient("%s/drop/mcp" % hostile.base_url, config(5))
    client.initialize()
    before = hostile.get_json("/_dropped")
    with pytest.raises(mcp.MCPError) as info:
        client.call_tool("once")
    assert hostile.get_json("/_dropped") == before + 1
    assert "not sent again" in str(info.value)


def test_an_error_status_with_a_plain_body_quotes_the_body(hostile):
    client = mcp.MCPClient("%s/http500/mcp" % hostile.base_url, config(5))
    client.initialize()
    with pytest.raises(mcp.MCPError) as info:
        client.list_tools()
    message = str(info.value)
    assert message.startswith('MCP server answered HTTP 500: "Internal Server Error: database down database down')
    assert message.endswith('..."') and len(message) < 300


def test_initialize_returns_at_its_answer_in_a_stream_kept_open(hostile):
    client = mcp.MCPClient("%s/openinit/mcp" % hostile.base_url, config(5))
    started = time.monotonic()
    assert client.initialize() is True
    assert time.monotonic() - started < MARGIN
    # The session id came with the stream's head: later requests carry it.
    assert client.list_tools().tools == []


def test_the_first_call_s_handshake_counts_against_its_timeout(hostile):
    # Handshake and call each take 1.5 s: together they pass the 2 s timeout.
    client = mcp.MCPClient("%s/slowinit/mcp" % hostile.base_url, config(2))
    started = time.monotonic()
    with pytest.raises(mcp.MCPError, match="timed out after 2000 ms"):
        client.call_tool("any")
    assert time.monotonic() - started < 2 + MARGIN


def test_a_stdio_server_gets_no_descriptor_beyond_the_standard_three(hostile):
    # Live HTTP connections of this process, which a child must not inherit.
    held = [mcp.MCPClient("%s/plain%d/mcp" % (hostile.base_url, n), config(5)) for n in range(3)]
    for client in held:
        client.list_tools()
    tools = mcp.MCPClient(fake_argv("fds")).list_tools().tools
    assert [t.name for t in tools] == ["0", "1", "2"]


def test_answers_to_the_servers_pings_beyond_the_answer_threads_are_queued(hostile):
    # Each call waits for the answer to the ping in its own stream, and the
    # server takes each answer slowly: far more calls than the client's
    # answer threads must each get their answer through (none dropped).
    client = mcp.MCPClient("%s/pingcalls/mcp" % hostile.base_url, config(30))
    client.initialize()
    results, errors = [], []

    def call():
        try:
            results.append(client.call_tool("any", {})["content"][0]["text"])
        except Exception as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=call) for _ in range(64)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert errors == [] and results == ["pinged"] * 64


def test_hundreds_of_pings_each_answered_slowly_are_all_answered_round_after_round(hostile):
    # The server takes each answer only after 0.3 s, and each call waits in
    # its stream for the answer to its ping: the answers go out side by side,
    # and those of calls that are over never hold up those of live ones.
    client = mcp.MCPClient("%s/slowacks/mcp" % hostile.base_url, config(30))
    client.initialize()
    for calls in (256, 64, 16):
        results, errors = [], []

        def call():
            try:
                results.append(client.call_tool("any", {})["content"][0]["text"])
            except Exception as error:  # noqa: BLE001 - reported below
                errors.append(error)

        threads = [threading.Thread(target=call) for _ in range(calls)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        assert errors == [] and results == ["pinged"] * calls, (calls, errors[:3], len(results))
