"""startup: `import tarvello_engine` and the compile of a 300-node definition.

Import: a fresh interpreter importing the package against `python -c pass`
(target: at most +150 ms). Compile: GraphEngine.compile of a 300-node chain of
Python node types against building the same definition dict (target <= 10 ms).
"""
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
from _graphs import Inc, chain, register  # noqa: E402
from _harness import ns_per_op, row  # noqa: E402

import tarvello_engine as te  # noqa: E402


def interpreter_ms(code, repeats=7):
    env = dict(os.environ)
    subprocess.run([sys.executable, "-c", code], check=True, env=env)  # warm-up
    samples = []
    for _ in range(repeats):
        start = time.perf_counter()
        subprocess.run([sys.executable, "-c", code], check=True, env=env)
        samples.append((time.perf_counter() - start) * 1e3)
    return statistics.median(samples)


def main():
    print("startup: import and compile")
    ours = interpreter_ms("import tarvello_engine")
    base = interpreter_ms("pass")
    extra = ours - base
    print(f"{'import tarvello_engine':<44} ours {ours:9.1f} ms  base {base:9.1f} ms  extra {extra:6.1f} ms  "
          f"{'ok' if extra <= 150 else 'ABOVE TARGET +150 ms'}")

    inc = register(Inc)
    definition = chain(inc, 300)
    compiled = ns_per_op(lambda: te.GraphEngine.compile(definition, te.NodeContext()))
    built = ns_per_op(lambda: chain(inc, 300))
    row("compile of a 300-node definition", compiled, built)
    ms = compiled / 1e6
    print(f"{'compile, 300 nodes':<44} {ms:9.2f} ms  {'ok' if ms <= 10 else 'ABOVE TARGET 10 ms'}")


if __name__ == "__main__":
    main()
