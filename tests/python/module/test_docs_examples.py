"""Every Python example in docs/ runs as written, each in a fresh interpreter.

An example is a fenced block tagged `python`; blocks without the tag are
formats and sketches. Examples find their peers through the environment, as
docs/guide.md ("Before you start") says: the loopback fake vendor at
FAKE_VENDOR_URL (reset before each block), PostgreSQL at TARVELLO_TEST_PG_URI,
the MCP server at MCP_SERVER_URL and MCP_STDIO_COMMAND, the A2A agents at
A2A_AGENT_URL (dialect 1.0) and A2A_AGENT_URL_V03. A peer starts only when
some block names its variable. Each block of the user's guide runs twice, with
no reset between: a reader runs a block again after changing it, so a block
must not depend on a fresh peer."""
import os
import re
import shlex
import subprocess
import sys

import pytest

from a2a_pytest import SdkAgentProcess, _require_sdk
from peer_process import PeerProcess
from support import DOCS_DIR, PEERS_DIR, ROOT, child_env

_BLOCK = re.compile(r"^```python\n(.*?)^```", re.M | re.S)
PEERS_PYTHON = ROOT / ".venv-peers" / "bin" / "python"
MCP_SERVER = os.path.join(PEERS_DIR, "mcp_server.py")


def _examples():
    for page in sorted(DOCS_DIR.glob("*.md")):
        for index, match in enumerate(_BLOCK.finditer(page.read_text(encoding="utf-8"))):
            yield pytest.param(match.group(1), 2 if page.name == "guide.md" else 1, id=f"{page.name}#{index}")


def _missing(what):
    if os.environ.get("CI"):
        pytest.fail(what + " is missing")
    pytest.skip(what + " is missing (make test provides it)")


class _McpHttpPeer(PeerProcess):
    peer_script = MCP_SERVER
    port_marker = "MCP_PORT"


@pytest.fixture(scope="module")
def mcp_env():
    if not PEERS_PYTHON.exists():
        _missing(".venv-peers (make peers-venv)")
    with _McpHttpPeer(str(PEERS_PYTHON)) as peer:
        yield {"MCP_SERVER_URL": peer.base_url + "/mcp",
               "MCP_STDIO_COMMAND": shlex.join([str(PEERS_PYTHON), MCP_SERVER, "--stdio"])}


@pytest.fixture(scope="module")
def a2a_env():
    _require_sdk()
    with SdkAgentProcess("1.0") as agent, SdkAgentProcess("0.3") as old:
        yield {"A2A_AGENT_URL": agent.base_url, "A2A_AGENT_URL_V03": old.base_url}


def _peer_env(source, request):
    env = {}
    if "TARVELLO_TEST_PG_URI" in source and not os.environ.get("TARVELLO_TEST_PG_URI"):
        _missing("TARVELLO_TEST_PG_URI (scripts/start-postgres)")
    if "MCP_" in source:
        env.update(request.getfixturevalue("mcp_env"))
    if "A2A_AGENT_URL" in source:
        env.update(request.getfixturevalue("a2a_env"))
    return env


def test_docs_have_examples():
    pages = {param.id.split("#")[0] for param in _examples()}
    assert {"graph-definition.md", "providers.md", "guide.md"} <= pages


@pytest.mark.parametrize("source,runs", list(_examples()))
def test_example_runs(source, runs, vendor, request):
    env = child_env(FAKE_VENDOR_URL=vendor.base_url, **_peer_env(source, request))
    for run in range(runs):
        done = subprocess.run([sys.executable, "-c", source], env=env, capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, f"run {run + 1}: {done.stderr}"


def test_record_references_name_a_record_of_the_table():
    """A page that sends the reader to a record of canonical-records.md finds it in the table there."""
    table = set(re.findall(r"^\| `(\w+)` \|", (DOCS_DIR / "canonical-records.md").read_text(encoding="utf-8"), re.M))
    references = [(page.name, name) for page in sorted(DOCS_DIR.glob("*.md"))
                  for name in re.findall(r"`(\w+)` record of docs/canonical-records\.md",
                                         page.read_text(encoding="utf-8").replace("\n", " "))]
    assert references and [r for r in references if r[1] not in table] == []
