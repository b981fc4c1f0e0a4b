"""Paths, peers and test images shared by every topic's tests.

The root conftest.py puts this folder and tests/peers on sys.path, so a test
module imports what it needs with `from support import ...`; the fixtures
(`testing`, `vendor`, `fake_vendor`) come from the root conftest.py.
"""
import base64
import os
from pathlib import Path

import tarvello_engine

import machine

ROOT = Path(__file__).resolve().parents[2]
# The folder of the package this run imports, for child interpreters
# (PYTHONPATH): the source tree's, or a sanitizer build's copy, whose
# children must run the same extension (the sanitizer runtimes come with the
# environment).
PACKAGE_DIR = str(Path(tarvello_engine.__file__).resolve().parents[1])
PEERS_DIR = str(ROOT / "tests" / "peers")
DOCS_DIR = ROOT / "docs"
# Whether this run's interpreter has the AddressSanitizer runtime preloaded
# (make sanitize), whichever compiler's it is.
SANITIZED = machine.sanitized()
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


def sandbox_helpers(pid="self"):
    """{pid: (state, processor ticks)} of the program sandbox helpers process `pid` started;
    the state is "R" while any thread of the helper runs."""
    children = set()
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/children") as f:
                children.update(int(c) for c in f.read().split())
        except FileNotFoundError:
            pass  # a thread that ended meanwhile
    helpers = {}
    for child in children:
        try:
            with open(f"/proc/{child}/stat") as f:
                name, rest = f.read().rsplit(")", 1)
        except FileNotFoundError:
            continue
        if name.endswith("(tarvello-progra"):
            fields = rest.split()
            # The process's state is its main thread's; a script runs on another.
            states = set()
            for task in os.listdir(f"/proc/{child}/task") if os.path.exists(f"/proc/{child}/task") else []:
                try:
                    with open(f"/proc/{child}/task/{task}/stat") as f:
                        states.add(f.read().rsplit(")", 1)[1].split()[0])
                except FileNotFoundError:
                    pass
            state = "R" if "R" in states else fields[0]
            helpers[child] = (state, int(fields[11]) + int(fields[12]))
    return helpers
