"""Sessions that outlive the server's memory of them, against the official
SDK's server over streamable HTTP: after a restart or an idle expiry the
client starts a new session and sends the request once more; a stream the
server closes before its answer is resumed from its last event id."""
import json
import time

import pytest

import tarvello_engine as te

from mcp_helpers import HttpPeer, config, dispatch_engine, require_peers
from test_mcp_graph import Model, run_graph, tool_answers
from tarvello_engine._tarvello import mcp


class Peers:
    """An HTTP peer that can be restarted on its port: a new process, which
    knows none of the old one's sessions."""

    def __init__(self, *extra):
        self.extra = extra
        self.peer = HttpPeer(*extra)
        self.url = self.peer.url

    def restart(self, *extra):
        """`extra`: arguments for the new process alone."""
        port = self.peer.port
        self.peer.stop()
        self.peer = HttpPeer("--port", str(port), *self.extra, *extra)
        assert self.peer.url == self.url

    def stop(self):
        self.peer.stop()


@pytest.fixture
def peers():
    require_peers()
    made = []

    def make(*extra):
        made.append(Peers(*extra))
        return made[-1]

    yield make
    for p in made:
        p.stop()


class BeforeModel(Model):
    """The model node, which first does something to the server: the tool call
    that follows meets a server that has forgotten the session."""

    def __init__(self, name, calls, before):
        super().__init__(name, calls)
        self.before = before

    def run(self, input):
        self.before()
        return super().run(input)


@pytest.mark.parametrize("loss", ["restart", "expiry"])
def test_a_graph_run_survives_the_loss_of_its_session(peers, node_type, channel, loss):
    server = peers("--idle-timeout", "0.5") if loss == "expiry" else peers()
    client = mcp.MCPClient(server.url, config(10))
    tools = client.get_tools()
    before = server.restart if loss == "restart" else (lambda: time.sleep(1.5))
    result = run_graph(lambda cls, calls: node_type(BeforeModel, calls, before), tools,
                       [("add", {"a": 2, "b": 3})])
    assert tool_answers(result, channel) == [("0", "succeeded", "5")]
    # The client, its tools and a handshake asked for again all go on working.
    before()
    assert client.initialize() is True
    assert client.call_tool("echo", {"n": 1})["content"][0]["text"] == '{"n": 1}'
    before()
    assert tools[0].execute_result({"m": 2}).content[0]["text"] == '{"m": 2}'
    assert [t.name for t in client.get_tool_definitions()][:2] == ["echo", "add"]


def test_graph_calls_handshake_again_after_a_refused_renewal(peers, node_type, channel):
    # The restarted server refuses the first handshake (HTTP 503, as while it
    # starts): the renewal fails and leaves the client without a session. The
    # next run's call makes the handshake itself.
    server = peers()
    client = mcp.MCPClient(server.url, config(10))
    tools = client.get_tools()
    server.restart("--refuse-initialize", "1")
    refused = tool_answers(run_graph(node_type, tools, [("add", {"a": 2, "b": 3})]), channel)
    assert refused[0][1] == "failed" and "503" in refused[0][2]
    for n in range(2):
        result = run_graph(node_type, tools, [("add", {"a": n, "b": 3}), ("echo", {"n": n})])
        assert tool_answers(result, channel) == [("0", "succeeded", str(n + 3)), ("1", "succeeded", '{"n": %d}' % n)]
    assert client.is_initialized()


def test_streams_closed_before_their_answer_are_resumed(peers, node_type, channel):
    server = peers("--event-store")
    client = mcp.MCPClient(server.url, config(10))
    for seconds in (0, 0.3):
        assert client.call_tool("resume", {"seconds": seconds})["content"][0]["text"] == "resumed"
    tools = {t.get_name(): t for t in client.get_tools()}
    assert tools["resume"].execute_result({}).content[0]["text"] == "resumed"
    result = run_graph(node_type, list(tools.values()), [("resume", {}), ("echo", {"k": 1})])
    assert tool_answers(result, channel) == [("0", "succeeded", "resumed"), ("1", "succeeded", '{"k": 1}')]


def test_a_resumed_stream_still_ends_by_the_timeout(peers):
    server = peers("--event-store")
    client = mcp.MCPClient(server.url, config(1))
    client.initialize()
    started = time.monotonic()
    with pytest.raises(mcp.MCPError, match="timed out"):
        client.call_tool("resume", {"seconds": 30})
    assert time.monotonic() - started < 1 + 3



def echo_burst(tools, count, channel):
    """One tool_dispatch step of `count` echo calls, all in flight at once;
    the answers' texts."""
    engine = dispatch_engine([t for t in tools if t.get_name() == "echo"], te.ToolConcurrency.Reentrant)
    calls = [{"id": str(n), "name": "echo", "arguments": json.dumps({"n": n})} for n in range(count)]
    result = engine.run(te.RunConfig("mcp", input={"messages": [{"role": "assistant", "content": "",
                                                                 "tool_calls": calls}]}))
    return [m["content"] for m in channel(result.output, "messages") if m["role"] == "tool"]


def test_graph_calls_answer_the_servers_pings_however_many_are_in_flight(peers, channel):
    # Each call waits for the answer to the server's ping in its own stream;
    # more calls than the client's request threads must not leave the
    # answers queued behind the calls that wait for them.
    server = peers("--ping-calls")
    tools = mcp.MCPClient(server.url, config(20)).get_tools()
    assert echo_burst(tools, 24, channel) == ['{"n": %d}' % n for n in range(24)]


def test_a_burst_after_an_idle_expiry_renews_the_session_once_for_all(peers, channel):
    # The first calls of the burst meet the expired session and renew it; the
    # others, sent meanwhile, wait for the new session instead of going out
    # with none (HTTP 400).
    server = peers("--idle-timeout", "0.5")
    tools = mcp.MCPClient(server.url, config(20)).get_tools()
    for _ in range(3):
        time.sleep(1.5)
        assert echo_burst(tools, 50, channel) == ['{"n": %d}' % n for n in range(50)]
