"""Program hosts in processes of their own: interpreter exit with programs
running (the example runs end to end in module/test_examples.py)."""
import subprocess
import sys

import pytest

from support import ROOT, child_env

EXIT_SCRIPT = """
import sys, threading, time
import tarvello_engine as te

class Slow(te.GraphNode):
    def run(self, input):
        time.sleep(0.02)
        return []

te.NodeFactory.register_type("slow", lambda n, c, ctx: Slow(n))
snapshot = te.ProgramRegistryBuilder().add_registered_node("slow", "1", "d").build()
host = te.LocalProgramHost(snapshot, "o", te.ProgramRunBudget(), scheduler_threads=3)
names = ",".join(f'"n{i}"' for i in range(30))
nodes = "".join(f'.node("n{i}", "slow")' for i in range(30))
source = te.ProgramSource.from_javascript("p.js", f'program.core("m", program.graph("g"){nodes}.chain(START,{names},END));')
version = host.compile_admit(source, te.ProgramRunBudget())
handles = [host.start(version, {}, te.ProgramRunBudget()) for _ in range(5)]
threading.Thread(target=lambda: print(handles[0].wait().status.name, flush=True), daemon=True).start()
if sys.argv[1] == "cycle":
    keep = [host]
    keep.append(keep)
    del host
print("exiting", flush=True)
"""


@pytest.mark.parametrize("how", ["global", "cycle"])
def test_exit_with_programs_running(how):
    """Programs still running at interpreter exit are cancelled and their
    threads joined before the interpreter finalises: no abort, no hang."""
    env = child_env()
    done = subprocess.run([sys.executable, "-c", EXIT_SCRIPT, how], env=env, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    # The waiting daemon thread sees Cancelled, if it gets to print before
    # the interpreter finalises.
    assert done.stdout.split()[0] == "exiting" and set(done.stdout.split()[1:]) <= {"Cancelled"}
