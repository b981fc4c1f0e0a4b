"""The session's lifetime: the server process lives while the client or any
of its tools does, is reaped when the last goes, and nothing is left behind."""
import os
import sys

import pytest

from mcp_helpers import HttpPeer, children, require_peers, stdio_argv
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
    mcp.MCPClient(http_peer.url).initialize()
    threads, fds = native_threads(), open_fds()
    for _ in range(20):
        client = mcp.MCPClient(http_peer.url)
        tools = client.get_tools()
        tools[0].execute_result({"n": 1})
        del client, tools
    assert native_threads() <= threads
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
