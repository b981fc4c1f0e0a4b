import os
import subprocess
import sys

SCRIPT = """
import os, signal, threading, time
import tarvello_engine as te

class Slow(te.GraphNode):
    def run(self, input):
        time.sleep(0.02)
        return [te.ChannelWrite("n", (input.state.get("n") or 0) + 1)]

te.NodeFactory.register_type("slow", lambda name, config, ctx: Slow(name))
names = [f"s{i}" for i in range(500)]
path = [te.START_NODE, *names, te.END_NODE]
engine = te.GraphEngine.compile(
    {"nodes": {n: {"type": "slow"} for n in names},
     "edges": [{"from": a, "to": b} for a, b in zip(path, path[1:])]},
    te.NodeContext())
threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
started = time.monotonic()
try:
    engine.run(te.RunConfig(max_steps=1000))
    print("completed")
except KeyboardInterrupt:
    print("interrupted after", round(time.monotonic() - started, 1))
"""


def test_ctrl_c_stops_a_blocking_run_between_steps():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", SCRIPT], capture_output=True, text=True, timeout=60, env=env)
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("interrupted after"), out.stdout
