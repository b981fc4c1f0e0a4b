import itertools
import os
import sys
from pathlib import Path

import pytest

import tarvello_engine as te

ROOT = Path(__file__).resolve().parents[2]

# The test-only extension lives in the build tree, never in the package.
_testing_dir = os.environ.get("TARVELLO_TESTING_DIR", str(ROOT / "build" / "testing"))
if _testing_dir not in sys.path:
    sys.path.insert(0, _testing_dir)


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
