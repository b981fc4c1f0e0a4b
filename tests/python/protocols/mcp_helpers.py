"""Helpers of the MCP tests: where the peers are, an HTTP peer process, client
configurations, and this process's children."""
import os
import subprocess
import sys
from pathlib import Path

import pytest

from tarvello_engine._tarvello import mcp

from support import PEERS_DIR, ROOT

PEERS = Path(PEERS_DIR)
PEERS_PYTHON = ROOT / ".venv-peers" / "bin" / "python"
SERVER = str(PEERS / "mcp_server.py")
FAKE = str(PEERS / "mcp_fake_stdio.py")


def require_peers():
    if not PEERS_PYTHON.exists():
        if os.environ.get("CI"):
            pytest.fail(".venv-peers is missing (make peers-venv)")
        pytest.skip(".venv-peers is missing (make peers-venv)")


def stdio_argv():
    require_peers()
    return [str(PEERS_PYTHON), SERVER, "--stdio"]


class HttpPeer:
    """The SDK server over streamable HTTP in a child process; it stops when
    its standard input closes."""

    def __init__(self, *extra):
        self.proc = subprocess.Popen([str(PEERS_PYTHON), SERVER, "--stdin-watch", *extra],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("MCP_PORT="):
            self.stop()
            raise RuntimeError("MCP peer did not start: %r" % line)
        self.url = "http://127.0.0.1:%d/mcp" % int(line.split("=", 1)[1])

    def stop(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=10)
        self.proc.stdout.close()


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
