"""MCP peers: the official SDK's server (tests/peers/mcp_server.py, run by
.venv-peers' interpreter) over stdio and over streamable HTTP on 127.0.0.1,
and a misbehaving stdio server (tests/peers/mcp_fake_stdio.py)."""
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from mcp_helpers import HttpPeer, config, require_peers, stdio_argv  # noqa: E402

from tarvello_engine._tarvello import mcp  # noqa: E402


@pytest.fixture(scope="session")
def http_peer():
    require_peers()
    peer = HttpPeer()
    yield peer
    peer.stop()


@pytest.fixture(scope="session")
def http_json_peer():
    require_peers()
    peer = HttpPeer("--json-response")
    yield peer
    peer.stop()


@pytest.fixture(params=["stdio", "http", "http-json"])
def make_client(request):
    """Makes clients of the SDK server over one transport: stdio, HTTP with
    event-stream answers, or HTTP with JSON answers. The timeout (seconds)
    applies to HTTP; a stdio client keeps the default."""
    if request.param == "stdio":
        argv = stdio_argv()
        return lambda timeout=None: mcp.MCPClient(argv)
    peer = request.getfixturevalue("http_peer" if request.param == "http" else "http_json_peer")
    return lambda timeout=None: mcp.MCPClient(peer.url, config(timeout))
