import os
import subprocess
import sys
from pathlib import Path

import pytest

import tarvello_engine
from tarvello_engine import _tarvello

import machine
from support import ROOT, child_env


def test_imported_under_its_package_name():
    assert _tarvello.__name__ == "tarvello_engine._tarvello"
    assert sys.version_info[:2] == (3, 9)
    assert tarvello_engine.ChatMessage is _tarvello.ChatMessage


def test_version_and_doc():
    assert _tarvello.__version__ == "0.13.0"
    assert type(_tarvello.__version__) is str
    lines = _tarvello.__doc__.split("\n")
    assert len(lines) == 5 and lines[4] == ""  # four lines, each ended by a line feed
    assert "\u2014" in lines[0] and lines[0].endswith("Python bindings.")
    assert lines[1] == ""
    assert "the public Python surface is" in lines[2]
    assert lines[3] == "the `tarvello_engine` package, which re-exports the symbols below."


def test_start_up_registers_lists_records_and_submodules():
    for name in ("ChatMessageList", "ChatToolList", "ToolCallList", "ChannelWriteList", "SendList",
                 "ToolCall", "ChatMessage", "ChatTool", "GeneratedArtifact"):
        assert hasattr(_tarvello, name), name
    assert _tarvello.a2a.__doc__ == "Native A2A JSON-RPC discovery, tasks and streaming over HTTP."
    assert hasattr(_tarvello, "mcp")


# The sanitizer runtimes loaded in a process (none outside make sanitize).
SANITIZER_RUNTIMES = """
with open("/proc/self/maps") as maps:
    runtimes = sorted({line.split()[-1].rsplit("/", 1)[-1] for line in maps if "san.so" in line})
"""


def test_child_interpreters_import_the_same_extension():
    # Under make sanitize: the sanitized build, with the sanitizer runtimes.
    code = f"import tarvello_engine._tarvello as m\n{SANITIZER_RUNTIMES}\nprint(m.__file__)\nprint(runtimes)"
    out = subprocess.run([sys.executable, "-c", code], env=child_env(), capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    extension, runtimes = out.stdout.splitlines()
    here = {}
    exec(SANITIZER_RUNTIMES, here)
    assert Path(extension).resolve() == Path(_tarvello.__file__).resolve()
    assert runtimes == str(here["runtimes"])


AWAITED_AFTER_IMPORT = """
import sys, threading
import tarvello_engine as te
print(sorted(name for name in ("asyncio", "concurrent.futures") if name in sys.modules))
import asyncio

started, release = threading.Event(), threading.Event()
class Waits(te.GraphNode):
    def run(self, input):
        started.set()
        release.wait(30)
        return [te.ChannelWrite("x", 1)]
te.NodeFactory.register_type("waits", lambda n, c, ctx: Waits(n))
engine = te.GraphEngine.compile({"channels": {"x": {}}, "nodes": {"w": {"type": "waits"}},
                                 "edges": [{"from": te.START_NODE, "to": "w"}, {"from": "w", "to": te.END_NODE}]},
                                te.NodeContext())

async def go():
    # The first awaitable run makes the future class; cancelling its future
    # still stops the run before cancel() returns.
    config = te.RunConfig("a")
    config.cancel_token = te.CancelToken()
    future = engine.run_async(config)
    await asyncio.get_running_loop().run_in_executor(None, started.wait, 30)
    print(future.cancel(), config.cancel_token.is_cancelled())
    release.set()
    started.clear()
    result = await engine.run_async(te.RunConfig("b"))
    print(result.output["channels"]["x"])

asyncio.run(go())
"""


def test_import_leaves_asyncio_to_the_first_awaitable_run():
    # asyncio is a tenth of a second of every start: only a program that
    # awaits a run pays for it, and its loop has imported it already.
    out = subprocess.run([sys.executable, "-c", AWAITED_AFTER_IMPORT], env=child_env(), capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["[]", "True True", "1"], out.stdout


@pytest.mark.parametrize("interpreter", machine.other_interpreters() or [pytest.param(None, marks=pytest.mark.skip(
    reason="no other CPython on this machine"))])
def test_other_interpreter_gets_the_version_mismatch_error(interpreter):
    so = _tarvello.__file__
    code = (
        "import sys, os, importlib.machinery, importlib.util\n"
        "sys.setdlopenflags(os.RTLD_LAZY)\n"
        f"loader = importlib.machinery.ExtensionFileLoader('_tarvello', {so!r})\n"
        f"spec = importlib.util.spec_from_file_location('_tarvello', {so!r}, loader=loader)\n"
        "try:\n"
        "    importlib.util.module_from_spec(spec)\n"
        "except ImportError as e:\n"
        "    print(str(e)); print(sys.version)\n"
    )
    out = subprocess.run([interpreter, "-c", code], capture_output=True, text=True, timeout=60)
    message, version = out.stdout.split("\n")[:2]
    assert message == (
        "Python version mismatch: module was compiled for Python 3.9, but the interpreter "
        f"version is incompatible: {version}."
    )


@pytest.mark.parametrize("interpreter", machine.other_interpreters() or [pytest.param(None, marks=pytest.mark.skip(
    reason="no other CPython on this machine"))])
def test_package_under_another_interpreter_names_the_build(interpreter):
    # The extension's file name carries its CPython version, so another
    # interpreter does not find it at all; the package says why.
    env = {k: v for k, v in child_env().items() if k != "LD_PRELOAD"}
    code = "import sys\ntry:\n    import tarvello_engine\nexcept ImportError as e:\n    print(e)\n    print('%d.%d' % sys.version_info[:2])\n"
    out = subprocess.run([interpreter, "-c", code], env=env, capture_output=True, text=True, timeout=60)
    message, version = out.stdout.split("\n")[:2]
    assert message.startswith(
        f"tarvello_engine: the native extension was built for CPython 3.9, but this is CPython {version} ")
    assert "circular import" not in message and "rebuild the package" in message
