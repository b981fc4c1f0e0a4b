"""The session's lifetime: the server process lives while the client or any
of its tools does, is reaped when the last goes, and nothing is left behind."""
import os
import signal
import subprocess
import sys
import time

import pytest

from mcp_helpers import FAKE, HttpPeer, children, require_peers, stdio_argv
from support import child_env
from tarvello_engine._tarvello import mcp


def native_threads():
    return len(os.listdir("/proc/self/task"))


def open_fds():
    return len(os.listdir("/proc/self/fd"))


def test_the_server_lives_until_the_last_tool_goes():
    before = children()
    client = mcp.MCPClient(stdio_argv())
    tools = client.get_tools()
    started = children().keys() - before.keys()
    assert len(started) == 1
    pid, = started
    del client
    assert children().get(pid) not in (None, "Z")
    echo = tools[0]
    del tools
    assert echo.execute_result({"still": "here"}).content[0]["text"] == '{"still": "here"}'
    del echo
    assert pid not in children()  # gone and reaped: no zombie either


@pytest.mark.parametrize("argv", [
    ["cat"],                                                           # ends when its input closes
    [sys.executable, "-c", "import signal, time; signal.signal(signal.SIGTERM, signal.SIG_IGN); time.sleep(60)"],
])
def test_dropping_clients_leaves_no_child_thread_or_fd(argv):
    mcp.MCPClient(["cat"])  # warm-up: libraries' one-time state is not a leak
    threads, fds, kids = native_threads(), open_fds(), children()
    count = 100 if argv == ["cat"] else 1  # the stubborn one takes the whole grace period and SIGKILL
    for _ in range(count):
        client = mcp.MCPClient(argv)
        del client
    # Other tests' leftovers may end meanwhile, never begin: nothing may grow.
    assert children().keys() <= kids.keys()
    assert native_threads() <= threads
    assert open_fds() <= fds


def test_http_clients_leave_no_thread_or_fd_behind(http_peer):
    def use_and_drop_a_client():
        client = mcp.MCPClient(http_peer.url)
        tools = client.get_tools()
        tools[0].execute_result({"n": 1})
        del client, tools

    # Warm-up with what each round does: a call and a teardown make the shared blocking pool's threads, which
    # then idle for a while to serve the next ones; they are not a leak.
    use_and_drop_a_client()
    threads, fds = native_threads(), open_fds()
    rounds = 20
    for _ in range(rounds):
        use_and_drop_a_client()
    # On a loaded machine a job may come before the pool's last thread is idle again, and the pool starts one
    # more (it has a fixed ceiling, and idle threads end on their own after a while): a CI rehearsal under load
    # saw three. A thread left per client would show as one per round.
    assert native_threads() <= threads + 5, (threads, native_threads(), rounds)
    assert open_fds() <= fds


def test_a_killed_server_fails_the_calls():
    before = children()
    client = mcp.MCPClient(stdio_argv())
    pid, = children().keys() - before.keys()
    tools = client.get_tools()
    os.kill(pid, 9)
    with pytest.raises(mcp.MCPError):
        client.call_tool("slow", {"seconds": 30})
    with pytest.raises(mcp.MCPError):  # and every later call, without writing into a closed pipe
        tools[0].execute_result({})
    del client, tools
    assert pid not in children()


def test_an_http_server_that_goes_away_fails_the_call():
    require_peers()
    peer = HttpPeer()
    client = mcp.MCPClient(peer.url)
    client.initialize()
    peer.stop()
    with pytest.raises(mcp.MCPError):
        client.call_tool("echo")


CLIENT = r"""
import os, sys, threading, time
from tarvello_engine._tarvello import mcp
# Made on a thread that ends at once: the server outlives that thread.
made = []
maker = threading.Thread(target=lambda: made.append(mcp.MCPClient([sys.executable, sys.argv[1], "silent"])))
maker.start()
maker.join()
# The server stops reading its input on this call: it would not notice the
# client's end by its input closing.
threading.Thread(target=made[0].list_tools, daemon=True).start()
time.sleep(0.5)
def parent_of(pid):
    try:
        with open("/proc/%s/stat" % pid) as f:
            return int(f.read().rsplit(") ", 1)[1].split()[1])
    except OSError:
        return None
print([p for p in os.listdir("/proc") if p.isdigit() and parent_of(p) == os.getpid()][0], flush=True)
time.sleep(120)
"""


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(") ", 1)[1].split()[0] != "Z"
    except OSError:
        return False


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGKILL])
def test_a_stdio_server_ends_with_a_client_killed_by_a_signal(sig):
    client = subprocess.Popen([sys.executable, "-c", CLIENT, FAKE], stdout=subprocess.PIPE, text=True,
                              env=child_env())
    server = None
    try:
        server = int(client.stdout.readline())
        time.sleep(0.5)
        assert alive(server)  # the thread that made the client ended long ago
        client.send_signal(sig)
        client.wait(30)
        deadline = time.monotonic() + 15
        while alive(server) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert not alive(server)
    finally:
        client.kill()
        client.wait()
        client.stdout.close()
        if server is not None and alive(server):
            os.kill(server, signal.SIGKILL)
