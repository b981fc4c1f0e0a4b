"""Exiting the interpreter with an awaitable run still pending."""
import os
import subprocess
import sys
from pathlib import Path

import pytest

PACKAGE = str(Path(__file__).resolve().parents[3] / "python")

SCRIPT = """
import asyncio, threading, time, tarvello_engine as te
started = threading.Event()
class Slow(te.GraphNode):
    def run(self, input):
        started.set()
        {body}
        return None
te.NodeFactory.register_type("slow", lambda name, config, ctx: Slow(name))
engine = te.GraphEngine.compile({{"nodes": {{"a": {{"type": "slow"}}, "b": {{"type": "slow"}}}},
    "edges": [{{"from": "__start__", "to": "a"}}, {{"from": "a", "to": "b"}}, {{"from": "b", "to": "__end__"}}]}},
    te.NodeContext())
async def main():
    future = engine.run_async(te.RunConfig("pending"))
    while not started.is_set():
        await asyncio.sleep(0.01)
    return future
loop = asyncio.new_event_loop()
loop.run_until_complete(main())
print("exiting", flush=True)
"""


@pytest.mark.parametrize(
    "body",
    [
        # A node that watches its run's token: the exit cancels the run.
        "while not input.ctx.cancel_token.is_cancelled(): time.sleep(0.01)",
        # A node that finishes on its own a little later.
        "time.sleep(0.3)",
    ],
)
def test_exit_with_a_run_pending(body):
    done = subprocess.run(
        [sys.executable, "-c", SCRIPT.format(body=body)],
        env=dict(os.environ, PYTHONPATH=PACKAGE),
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "exiting"
