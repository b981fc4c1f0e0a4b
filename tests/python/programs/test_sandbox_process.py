"""A compile's script runs in a helper process: Ctrl-C, a fork and the exit
leave no script running and no helper behind."""
import json
import os
import subprocess
import sys
import time

import pytest

import tarvello_engine as te
from support import sandbox_helpers

# Never ticks: only the end of its process stops it.
ENDLESS = "new Array(2 ** 32 - 1).keys().drop(2 ** 40).next();"
SMALL = 'program.core("c", {nodes: {}, edges: [{from: START, to: END}]});'

CTRL_C = r"""
import json, os, signal, sys, threading, time
sys.path.insert(0, sys.argv[1])
import tarvello_engine as te
from support import sandbox_helpers

# A process started with SIGINT ignored (a job in the background of a shell)
# keeps it ignored under Python; the Ctrl-C below needs Python's handler.
signal.signal(signal.SIGINT, signal.default_int_handler)
compiler = te.ProgramCompiler(te.ProgramRegistryBuilder().build())
source = te.ProgramSource.from_javascript("endless.js", sys.argv[2])
report = {"rounds": []}
for round in range(2):
    busy = []
    def interrupt():
        busy.extend(pid for pid, (state, _) in sandbox_helpers().items() if state == "R")
        busy.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)
    timer = threading.Timer(0.5, interrupt)
    timer.start()
    try:
        compiler.compile(source)  # no budget: a 60 s wall-time limit
        outcome = "completed"
    except KeyboardInterrupt:
        outcome = "interrupted"
    left = time.monotonic() - busy[-1]
    timer.join()
    after = sandbox_helpers()
    before_cpu = time.process_time()
    time.sleep(0.3)
    report["rounds"].append({"outcome": outcome, "after_s": left, "busy": busy[:-1], "helpers": after,
                             "cpu": time.process_time() - before_cpu, "later": sandbox_helpers()})
report["next"] = compiler.compile(te.ProgramSource.from_javascript("p.js", sys.argv[3])).id.startswith("bundle:")
print(json.dumps(report))
"""


def test_ctrl_c_ends_the_script_s_process_before_the_call_returns():
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out = subprocess.run([sys.executable, "-c", CTRL_C, here, ENDLESS, SMALL], capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    report = json.loads(out.stdout)
    for r in report["rounds"]:
        assert r["outcome"] == "interrupted" and r["after_s"] < 1.0, r
        [busy] = r["busy"]  # the helper that ran the script...
        assert str(busy) not in r["helpers"], r  # ...is gone (ended and reaped) when the call returns
        assert all(state == "S" for state, _ in r["helpers"].values()), r  # no other helper is busy
        assert r["cpu"] < 0.05, r
        assert all(ticks == r["helpers"][pid][1] for pid, (_, ticks) in r["later"].items() if pid in r["helpers"]), r
    assert report["next"]


def test_forked_child_compiles_with_helpers_of_its_own(compile_js):
    assert compile_js(SMALL).id
    parent_helpers = set(sandbox_helpers())
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:  # pragma: no cover - the child reports through the pipe
        try:
            ok = compile_js(SMALL).id.startswith("bundle:")
            mine = set(sandbox_helpers())
            os.write(write, json.dumps({"ok": ok, "mine": sorted(mine)}).encode())
        finally:
            os._exit(0)
    os.close(write)
    with os.fdopen(read) as f:
        child = json.loads(f.read())
    os.waitpid(pid, 0)
    assert child["ok"] and child["mine"] and not set(child["mine"]) & parent_helpers
    # The parent's helpers were left alone; the child's ended with it.
    assert compile_js(SMALL).id
    deadline = time.monotonic() + 5
    while any(alive(helper) for helper in child["mine"]) and time.monotonic() < deadline:
        time.sleep(0.01)
    assert not any(alive(helper) for helper in child["mine"])


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


EXIT = r"""
import os, sys, threading, time
sys.path.insert(0, sys.argv[1])
import tarvello_engine as te
from support import sandbox_helpers

compiler = te.ProgramCompiler(te.ProgramRegistryBuilder().build())
compiler.compile(te.ProgramSource.from_javascript("p.js", sys.argv[3]))
source = te.ProgramSource.from_javascript("endless.js", sys.argv[2])
threading.Thread(target=lambda: compiler.compile(source), daemon=True).start()
time.sleep(0.3)
print(" ".join(map(str, sandbox_helpers())), flush=True)
"""


def test_exit_ends_every_helper_busy_or_ready():
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out = subprocess.run([sys.executable, "-c", EXIT, here, ENDLESS, SMALL], capture_output=True, text=True,
                         timeout=30)
    assert out.returncode == 0, out.stderr
    helpers = [int(pid) for pid in out.stdout.split()]
    assert len(helpers) >= 2  # the busy one and a ready one
    for helper in helpers:
        assert not os.path.exists(f"/proc/{helper}"), helper
