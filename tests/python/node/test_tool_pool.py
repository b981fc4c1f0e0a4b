"""The tool pool's size comes from TARVELLO_TOOL_THREADS once; exit with a tool
still running neither hangs nor aborts. Each case runs in a fresh interpreter."""
import subprocess
import sys

import pytest

from support import child_env

# Runs `calls` AsyncTool calls of one message; each records how many run at once
# and waits (bounded) until `meet` calls have been running together.
POOL_SCRIPT = """
import json, threading, tarvello_engine as te
calls, meet = {calls}, {meet}
lock, active, peak, everyone = threading.Lock(), [0], [0], threading.Event()
class T(te.AsyncTool):
    def execute(self, args):
        with lock:
            active[0] += 1
            peak[0] = max(peak[0], active[0])
            if peak[0] >= meet:
                everyone.set()
        everyone.wait(timeout=20)
        with lock:
            active[0] -= 1
        return "ok"
ctx = te.NodeContext()
ctx._pytools = [T(f"t{{i}}") for i in range(calls)]
definition = {{"channels": {{"messages": {{"reducer": "append", "default": []}}}},
              "nodes": {{"tools": {{"type": "tool_dispatch"}}}},
              "edges": [{{"from": "__start__", "to": "tools"}}, {{"from": "tools", "to": "__end__"}}]}}
tool_calls = [{{"id": str(i), "name": f"t{{i}}", "arguments": "{{}}"}} for i in range(calls)]
messages = [{{"role": "assistant", "content": "", "tool_calls": tool_calls}}]
te.GraphEngine.compile(definition, ctx).run(te.RunConfig("p", input={{"messages": messages}}))
print(peak[0])
"""


def run_script(source, env_value, timeout=60):
    env = child_env()
    env.pop("TARVELLO_TOOL_THREADS", None)
    if env_value is not None:
        env["TARVELLO_TOOL_THREADS"] = env_value
    return subprocess.run([sys.executable, "-c", source], env=env, capture_output=True, text=True, timeout=timeout)


@pytest.mark.parametrize(
    "env_value, threads",
    [("2", 2), ("3", 3), (" 3", 3), ("3abc", 3), ("0x10", 32), ("0", 32), ("-4", 32), ("1025", 32), ("abc", 32),
     ("", 32), (None, 32)],
)
def test_pool_size(env_value, threads):
    # One call more than the threads (or than 8): at least `meet` calls run
    # together, and never more than the pool has threads.
    meet = min(threads, 8)
    done = run_script(POOL_SCRIPT.format(calls=meet + 1, meet=meet), env_value)
    assert done.returncode == 0, done.stderr
    assert meet <= int(done.stdout.strip()) <= threads


EXIT_SCRIPT = """
import threading, time, tarvello_engine as te
started = threading.Event()
class Slow(te.AsyncTool):
    def execute(self, args):
        started.set()
        time.sleep({sleep})
        return "late"
ctx = te.NodeContext()
ctx._pytools = [Slow("slow")]
definition = {{"channels": {{"messages": {{"reducer": "append", "default": []}}}},
              "nodes": {{"tools": {{"type": "tool_dispatch"}}}},
              "edges": [{{"from": "__start__", "to": "tools"}}, {{"from": "tools", "to": "__end__"}}]}}
messages = [{{"role": "assistant", "content": "", "tool_calls": [{{"id": "1", "name": "slow", "arguments": "{{}}"}}]}}]
engine = te.GraphEngine.compile(definition, ctx)
threading.Thread(target=lambda: engine.run(te.RunConfig("x", input={{"messages": messages}})), daemon=True).start()
assert started.wait(20)
print("exiting", flush=True)
"""


@pytest.mark.parametrize("sleep", [30, 0.05])
def test_exit_with_a_tool_still_running(sleep):
    done = run_script(EXIT_SCRIPT.format(sleep=sleep), None)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "exiting"
