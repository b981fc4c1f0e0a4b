"""Paths, peers and test images shared by every topic's tests.

The root conftest.py puts this folder and tests/peers on sys.path, so a test
module imports what it needs with `from support import ...`; the fixtures
(`testing`, `vendor`, `fake_vendor`) come from the root conftest.py.
"""
import base64
import os
from pathlib import Path

import tarvello_engine

ROOT = Path(__file__).resolve().parents[2]
# The folder of the package this run imports, for child interpreters
# (PYTHONPATH): the source tree's, or a sanitizer build's copy, whose
# children must run the same extension (the sanitizer runtimes come with the
# environment).
PACKAGE_DIR = str(Path(tarvello_engine.__file__).resolve().parents[1])
PEERS_DIR = str(ROOT / "tests" / "peers")
DOCS_DIR = ROOT / "docs"
# The test-only extension lives in the build tree, never in the package.
TESTING_DIR = os.environ.get("TARVELLO_TESTING_DIR", str(ROOT / "build" / "testing"))

# The smallest byte strings each image type's signature check accepts.
PNG = b"\x89PNG\r\n\x1a\n" + b"\x00" * 16
JPEG = b"\xff\xd8\xff\xe0" + b"\x00" * 16
GIF = b"GIF89a" + b"\x00" * 10
WEBP = b"RIFF\x00\x00\x00\x00WEBPVP8 " + b"\x00" * 8


def b64(data):
    return base64.b64encode(data).decode("ascii")


def child_env(**extra):
    """The environment of a child interpreter that imports this run's package."""
    return dict(os.environ, PYTHONPATH=PACKAGE_DIR, **extra)


def agent_graph(model_type="llm_call", **model_config):
    """A fresh agent loop: the model node, then the tools while it asks for
    tool calls, back to the model, and the end once it does not."""
    te = tarvello_engine
    model = {"type": model_type, **({"config": model_config} if model_config else {})}
    return {
        "channels": {"messages": {"reducer": "append", "default": []}},
        "nodes": {"model": model, "tools": {"type": "tool_dispatch"}},
        "edges": [{"from": te.START_NODE, "to": "model"}, {"from": "tools", "to": "model"}],
        "conditional_edges": [
            {"from": "model", "condition": "has_tool_calls", "routes": {"tools": "tools", "done": te.END_NODE}},
        ],
    }
