import asyncio
import itertools
import sys
from pathlib import Path

import pytest

import tarvello_engine as te

_HERE = str(Path(__file__).resolve().parent)
if _HERE not in sys.path:
    sys.path.insert(0, _HERE)

import skip_policy  # noqa: E402
from support import PEERS_DIR, ROOT, TESTING_DIR  # noqa: E402

for _path in (TESTING_DIR, PEERS_DIR):
    if _path not in sys.path:
        sys.path.insert(0, _path)

# The fake LLM vendor: `fake_vendor` (one per test) and `vendor` (one per
# module, reset for each test).
from fake_vendor_pytest import _vendor_process, fake_vendor, vendor  # noqa: E402,F401

# The A2A peers: the official SDK's agent (`sdk_agent`, `sdk_agent_with_token`)
# and a misbehaving one (`fault_agent`).
from a2a_pytest import fault_agent, sdk_agent, sdk_agent_with_token  # noqa: E402,F401


# Python 3.9's asyncio.get_event_loop() makes a loop on the main thread while none was ever set, and
# pytest-asyncio asks for one around every async test, then sets it back as the current loop: a loop nobody
# closes, dropped by the next asyncio.run() and reported as unclosed in whatever test the collector next runs
# in. Setting none here makes get_event_loop() refuse instead (pytest-asyncio then keeps none either).
asyncio.set_event_loop(None)


def pytest_configure(config):
    # Only the tests skip_policy.MAY_NOT_RUN lists may go unrun in CI (on the
    # controller and on every worker, which reports what it collected).
    skip_policy.register(config)


@pytest.fixture(scope="session")
def testing():
    """The test-only extension (build/testing/_tarvello_testing)."""
    import _tarvello_testing

    return _tarvello_testing


# --- graph fixtures shared by the engine, registry, tool and asyncio tests

_ids = itertools.count()


@pytest.fixture
def unique():
    """Fresh names: process-wide registrations outlive the test that made them."""
    return lambda base: f"{base}_{next(_ids)}"


@pytest.fixture
def node_type(unique):
    """Registers a node class process-wide under a fresh type name and returns the name."""

    def register(cls, *args):
        name = unique(cls.__name__.lower())
        te.NodeFactory.register_type(name, lambda node_name, config, ctx: cls(node_name, *args))
        return name

    return register


def _chain(*types):
    """START -> n0 -> n1 -> ... -> END over the given node types."""
    names = [f"n{i}" for i in range(len(types))]
    path = [te.START_NODE, *names, te.END_NODE]
    return {
        "nodes": {name: {"type": t} for name, t in zip(names, types)},
        "edges": [{"from": a, "to": b} for a, b in zip(path, path[1:])],
    }


def _channel(output, name):
    """A channel's value in a run output or a saved state."""
    value = output["channels"][name]
    return value["value"] if isinstance(value, dict) and set(value) == {"value", "version"} else value


@pytest.fixture
def chain():
    return _chain


@pytest.fixture
def channel():
    return _channel
