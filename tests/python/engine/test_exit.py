"""Exiting the interpreter with an awaitable run still pending."""
import subprocess
import sys

import pytest

from support import child_env

# Awaitable runs are tried once in a child interpreter first.
pytestmark = pytest.mark.usefixtures("needs_awaitable_runs")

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
        env=child_env(),
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "exiting"


TOOL_SCRIPT = """
import asyncio, threading, time, tarvello_engine as te
started = threading.Event()
class Slow(te.AsyncTool):
    def execute(self, args):
        started.set()
        time.sleep(30)
        return "late"
ctx = te.NodeContext()
ctx._pytools = [Slow("slow")]
engine = te.GraphEngine.compile({"channels": {"messages": {"reducer": "append", "default": []}},
    "nodes": {"tools": {"type": "tool_dispatch"}},
    "edges": [{"from": "__start__", "to": "tools"}, {"from": "tools", "to": "__end__"}]}, ctx)
messages = [{"role": "assistant", "content": "", "tool_calls": [{"id": "1", "name": "slow", "arguments": "{}"}]}]
async def main():
    future = engine.run_async(te.RunConfig("pending", input={"messages": messages}))
    while not started.is_set():
        await asyncio.sleep(0.01)
    return future
asyncio.new_event_loop().run_until_complete(main())
print("exiting", flush=True)
"""


def test_exit_while_an_awaitable_run_waits_for_a_tool():
    # The run waits on a tool call that will not return for a long time: the
    # exit gives up on the call, the run ends, and nothing waits for the tool.
    done = subprocess.run([sys.executable, "-c", TOOL_SCRIPT], env=child_env(),
                          capture_output=True, text=True, timeout=20)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "exiting"
