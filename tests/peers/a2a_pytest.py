"""pytest fixtures of the A2A peers. A test module puts tests/peers on sys.path
and imports what it needs from here.

`sdk_agent` runs tests/peers/a2a_sdk_agent.py (the official A2A SDK) with
.venv-peers' interpreter, once per wire dialect; `fault_agent` runs the
standard-library agent of tests/peers/a2a_fault_agent.py."""

import os
import subprocess

import pytest

from a2a_fault_agent import FaultAgentProcess
from peer_process import PeerProcess

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
PEERS_PYTHON = os.path.join(ROOT, ".venv-peers", "bin", "python")


class SdkAgentProcess(PeerProcess):
    peer_script = os.path.join(HERE, "a2a_sdk_agent.py")
    port_marker = "A2A_SDK_AGENT_PORT"

    def __init__(self, dialect, token=None):
        super().__init__(python=PEERS_PYTHON)
        self.dialect = dialect
        self.peer_args = ("--dialect", dialect) + (("--token", token) if token else ())


def _require_sdk():
    ok = os.path.exists(PEERS_PYTHON) and subprocess.run(
        [PEERS_PYTHON, "-c", "import a2a.server, uvicorn"], capture_output=True, timeout=60).returncode == 0
    if ok:
        return
    if os.environ.get("CI"):
        raise RuntimeError(".venv-peers lacks the A2A SDK: run scripts/make-peers-venv")
    pytest.skip(".venv-peers lacks the A2A SDK (make test makes it)")


@pytest.fixture(scope="module", params=["1.0", "0.3"])
def sdk_agent(request):
    """The SDK agent whose card offers one dialect; `.dialect` names it."""
    _require_sdk()
    with SdkAgentProcess(request.param) as agent:
        yield agent


@pytest.fixture(scope="module")
def sdk_agent_with_token():
    """The SDK agent (1.0) refusing requests without "Bearer s3cret-token"."""
    _require_sdk()
    with SdkAgentProcess("1.0", token="s3cret-token") as agent:
        yield agent


@pytest.fixture(scope="module")
def fault_agent():
    with FaultAgentProcess() as agent:
        yield agent
