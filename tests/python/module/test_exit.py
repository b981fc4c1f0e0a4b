import os
import subprocess
import sys

import pytest

import _tarvello_testing  # noqa: F401  the test-only extension: its absence fails

EXIT_SCRIPT = """
import asyncio, atexit, sys, threading
sys.path.insert(0, {testing!r})
# Registered first, so it runs last of the exit handlers: after the module's own.
atexit.register(lambda: print("stopped" if t.runtime_stopped() else "running", flush=True))
import tarvello_engine, _tarvello_testing as t
events = []
async def start():
    return {spawn}
loop = asyncio.new_event_loop()
future = loop.run_until_complete(start())
if {loop_keeps_running!r}:
    threading.Thread(target=loop.run_forever, daemon=True).start()
else:
    loop.run_until_complete(asyncio.sleep(0.05))
print("exiting", flush=True)
"""


@pytest.mark.parametrize(
    "spawn, loop_keeps_running",
    [
        ('t.spawn_value("late", delay_ms=60000)', False),  # suspended on a timer
        ("t.spawn_python_error(lambda: 1 / 0, delay_ms=60000)", False),  # holding a stored Python error
        ("t.spawn_ticker(events.append, 1, 10**6)", False),  # emitting to a loop that no longer runs
        ("t.spawn_ticker(events.append, 1, 10**6)", True),  # emitting to a loop still running on a daemon thread
    ],
)
def test_exit_with_an_operation_pending(spawn, loop_keeps_running):
    script = EXIT_SCRIPT.format(
        testing=os.environ.get("TARVELLO_TESTING_DIR", ""), spawn=spawn, loop_keeps_running=loop_keeps_running
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60, env=env)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "exiting\nstopped\n"
    assert out.stderr == ""
