"""Ctrl-C during a blocking call that waits on something that does not come: a
peer that never answers, a program whose node runs on, a tool slot another
run holds. Each case runs in a child interpreter that gets SIGINT half a
second into the call."""
import subprocess
import sys

import pytest

from support import child_env

CHILD = r"""
import os, signal, socket, sys, threading, time
# Ctrl-C as an interactive session has it, even when the test run was
# started with SIGINT ignored.
signal.signal(signal.SIGINT, signal.default_int_handler)
import tarvello_engine as te

def silent_server():
    # Accepts connections and never answers them.
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    held = []
    def accept():
        while True:
            held.append(server.accept())
    threading.Thread(target=accept, daemon=True).start()
    return "http://127.0.0.1:%d" % server.getsockname()[1]

def slow_program():
    class Slow(te.GraphNode):
        def run(self, input):
            time.sleep(0.05)
            return [te.ChannelWrite("log", ["slow"])]
    te.NodeFactory.register_type("slow", lambda n, c, ctx: Slow(n))
    registry = te.ProgramRegistryBuilder().add_registered_node("slow", "1.0.0", "sha256:slow").build()
    host = te.LocalProgramHost(registry, "o", te.ProgramRunBudget())
    names = ['"n%d"' % i for i in range(200)]  # ten seconds of steps
    source = te.ProgramSource.from_javascript("p.js", '''program.core("main", program.graph("g")
        .channel("log", { reducer: "append", default: [] })%s.chain(START, %s, END));''' % (
            "".join(".node(%s, \"slow\")" % n for n in names), ", ".join(names)))
    version = host.compile_admit(source, te.ProgramRunBudget())
    return host, version

case = sys.argv[1]
if case == "mcp_stdio":
    client = te.mcp.MCPClient([sys.executable, "-c", "import time; time.sleep(60)"])
    call = lambda: client.call_tool("echo", {})
elif case == "mcp_http":
    client = te.mcp.MCPClient(silent_server() + "/mcp")
    call = lambda: client.call_tool("echo", {})
elif case == "a2a":
    client = te.a2a.A2AClient(silent_server())
    call = lambda: client.send_message("hello")
elif case == "program_run":
    host, version = slow_program()
    call = lambda: host.run(version, {}, te.ProgramRunBudget())
elif case == "program_wait":
    host, version = slow_program()
    handle = host.start(version, {}, te.ProgramRunBudget())
    call = handle.wait

elif case == "tool_slot":
    # Another thread's run holds the one slot of a keyed-exclusive tool.
    entered, release = threading.Event(), threading.Event()
    class Holds(te.Tool):
        def __init__(self):
            super().__init__("holds")
        def execute(self, args):
            entered.set()
            release.wait(30)
            return "done"
    ctx = te.NodeContext()
    ctx._pytools = [Holds()]
    engine = te.GraphEngine.compile({
        "channels": {"messages": {"reducer": "append", "default": []}},
        "nodes": {"tools": {"type": "tool_dispatch"}},
        "edges": [{"from": te.START_NODE, "to": "tools"}, {"from": "tools", "to": te.END_NODE}]}, ctx)
    asks = [{"role": "user", "content": "go"},
            {"role": "assistant", "content": "", "tool_calls": [{"id": "1", "name": "holds", "arguments": "{}"}]}]
    holder = threading.Thread(target=lambda: engine.run(te.RunConfig("a", input={"messages": asks})))
    holder.start()
    entered.wait(30)
    call = lambda: engine.run(te.RunConfig("b", input={"messages": asks}))

sent = []
def interrupt():
    sent.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)
threading.Timer(0.5, interrupt).start()
try:
    call()
    print("completed")
except KeyboardInterrupt:
    print("interrupted after %.3f" % (time.monotonic() - sent[0]))
if case == "program_wait":
    print("run", handle.wait().status.name)
if case == "tool_slot":
    release.set()
    holder.join()
sys.stdout.flush()
"""


@pytest.mark.parametrize("case", ["mcp_stdio", "mcp_http", "a2a", "program_run", "program_wait", "tool_slot"])
def test_ctrl_c_ends_a_blocking_wait_at_once(case):
    out = subprocess.run([sys.executable, "-c", CHILD, case], capture_output=True, text=True, timeout=120,
                         env=child_env())
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines and lines[0].startswith("interrupted after"), out.stdout + out.stderr
    # The call would have waited 10 s (the program) or 30 s (the request
    # timeout, the slot); far less, with room for a loaded, sanitized build.
    assert float(lines[0].split()[-1]) < 2.5, out.stdout
    if case == "program_wait":
        assert lines[1] == "run Cancelled"  # the run stopped with the wait
