"""Helpers of the MCP tests: where the peers are, an HTTP peer process, client
configurations, and this process's children."""
import os
import sys
from pathlib import Path

import pytest

from tarvello_engine._tarvello import mcp

from support import PEERS_DIR, ROOT

PEERS = Path(PEERS_DIR)
PEERS_PYTHON = ROOT / ".venv-peers" / "bin" / "python"
SERVER = str(PEERS / "mcp_server.py")
FAKE = str(PEERS / "mcp_fake_stdio.py")

sys.path.insert(0, str(PEERS))
from peer_process import PeerProcess  # noqa: E402


def require_peers():
    if not PEERS_PYTHON.exists():
        if os.environ.get("CI"):
            pytest.fail(".venv-peers is missing (make peers-venv)")
        pytest.skip(".venv-peers is missing (make peers-venv)")


def stdio_argv():
    require_peers()
    return [str(PEERS_PYTHON), SERVER, "--stdio"]


class HttpPeer(PeerProcess):
    """The SDK server over streamable HTTP in a child process; it stops when
    its standard input closes."""

    peer_script = SERVER
    port_marker = "MCP_PORT"

    def __init__(self, *extra):
        super().__init__(str(PEERS_PYTHON))
        self.peer_args = extra
        self.start()
        self.url = self.base_url + "/mcp"


def dispatch_engine(tools, concurrency=None):
    """A graph of one tool_dispatch node over `tools`, reading the tool calls
    of the input's messages; with `concurrency`, every tool runs under an
    execution policy of that concurrency."""
    import tarvello_engine as te
    definition = {
        "channels": {"messages": {"reducer": "append", "default": []}},
        "nodes": {"tools": {"type": "tool_dispatch"}},
        "edges": [{"from": te.START_NODE, "to": "tools"}, {"from": "tools", "to": te.END_NODE}],
    }
    engine = te.GraphEngine.compile(definition, te.NodeContext(tools=tools))
    if concurrency is not None:
        policy = te.ToolExecutionPolicy()
        policy.concurrency = concurrency
        registry = te.ToolExecutionPolicyRegistry()
        for tool in tools:
            registry.upsert(tool.get_name(), policy)
        engine.set_tool_execution_controller(te.ToolExecutionController(registry))
    return engine


def fake_argv(mode):
    return [sys.executable, FAKE, mode]


def config(timeout=None, headers=()):
    cfg = mcp.MCPClientConfig()
    if timeout is not None:
        cfg.request_timeout = float(timeout)
    cfg.headers = list(headers)
    return cfg


def children():
    """{pid: state} of this process's child processes, zombies (state "Z")
    included."""
    me, out = os.getpid(), {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[1]) == me:
            out[int(entry)] = fields[0]
    return out
