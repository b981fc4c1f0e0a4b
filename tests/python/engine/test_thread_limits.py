"""Threads the system refuses become Python exceptions, never an aborted process."""
import subprocess
import sys

import pytest

from support import SANITIZED, child_env


# The address space is capped a little above what the interpreter maps once
# everything is loaded, so only a bounded number of thread stacks fit.
SCRIPT = """
import asyncio, resource, threading, tarvello_engine as te
class Node(te.GraphNode):
    def run(self, input):
        return [te.ChannelWrite("out", 1)]
te.NodeFactory.register_type("n", lambda name, config, ctx: Node(name))
engine = te.GraphEngine.compile({"nodes": {"a": {"type": "n"}},
    "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "__end__"}]}, te.NodeContext())
engine.run(te.RunConfig("warm"))
size = next(int(l.split()[1]) * 1024 for l in open("/proc/self/status") if l.startswith("VmSize"))
cap = size + 1024 * 1024 * 1024
resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
try:
    engine.set_worker_count(1024)  # the maximum; only some of its stacks fit under the cap
    print("pool made")
except RuntimeError as e:
    print("pool refused:", "engine worker threads" in str(e))
async def main():
    runs = [engine.run_async(te.RunConfig("t%d" % i)) for i in range(200)]
    done = await asyncio.gather(*runs, return_exceptions=True)
    ok = sum(1 for r in done if not isinstance(r, BaseException) and r.status == te.RunStatus.Completed)
    failed = [r for r in done if isinstance(r, BaseException)]
    assert all(isinstance(r, RuntimeError) for r in failed), failed[:3]
    print("runs", ok + len(failed), ok > 0)
asyncio.run(main())
"""


# A preloaded AddressSanitizer maps its own memory for every thread (signal
# stacks, shadow) and aborts when the cap refuses it, before our code sees
# anything; the cap only means something in an ordinary process.
@pytest.mark.skipif(SANITIZED, reason="the sanitizer runtime aborts under an address-space cap")
def test_refused_threads_raise_instead_of_aborting():
    # One malloc arena: per-thread arenas would reserve address space of their own.
    env = child_env(MALLOC_ARENA_MAX="1")
    done = subprocess.run([sys.executable, "-c", SCRIPT], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    lines = done.stdout.split("\n")
    assert lines[0] in ("pool refused: True", "pool made"), done.stdout
    assert "runs 200 True" in done.stdout
