"""compile-scale: compile of 300, 1,000, 4,000 and 16,000-node definitions.

Each size is a chain of Python node types plus a few barriers and conditional
edges, so every check of the validator sees work. Baseline: the per-node cost at
300 nodes. Target: the per-node cost at 16,000 at most 1.5x that (a median of paired
measurements of the two).
"""
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
from _graphs import Inc, chain, register  # noqa: E402
from _harness import compare, ns_per_op  # noqa: E402

import tarvello_engine as te  # noqa: E402

SIZES = (300, 1_000, 4_000, 16_000)


def definition(node_type, n):
    d = chain(node_type, n)
    # A join every 50 nodes and a conditional edge every 100, all reachable.
    for i in range(50, n, 50):
        d["nodes"][f"j{i}"] = {"type": node_type}
        d["edges"].append({"from": [f"n{i - 2}", f"n{i - 1}"], "to": f"j{i}"})
        d["edges"].append({"from": f"j{i}", "to": te.END_NODE})
    for i in range(100, n, 100):
        d.setdefault("conditional_edges", []).append(
            {"from": f"n{i}", "condition": "route_channel", "routes": {"a": f"n{i + 1}"}, "default": te.END_NODE})
    return d


def main():
    print("compile-scale: compile and validate against the node count")
    inc = register(Inc)
    per_node = {}
    for n in SIZES:
        d = definition(inc, n)
        ns = ns_per_op(lambda: te.GraphEngine.compile(d, te.NodeContext()), repeats=5 if n < 16_000 else 3,
                       min_time=0.05)
        per_node[n] = ns / n
        print(f"{'compile, ' + format(n, ',') + ' nodes':<44} {ns / 1e6:10.2f} ms  {per_node[n]:9.0f} ns per node")
    # The ratio is a median of paired measurements: each pair compiles the
    # largest and the smallest definition back to back, so a moment when the
    # shared machine's caches are busy touches both alike.
    small, large = definition(inc, SIZES[0]), definition(inc, SIZES[-1])
    _, _, paired = compare(lambda: te.GraphEngine.compile(large, te.NodeContext()),
                           lambda: te.GraphEngine.compile(small, te.NodeContext()), repeats=9)
    ratio = paired * SIZES[0] / SIZES[-1]
    print(f"{'per-node cost 16,000 / 300':<44} ratio {ratio:6.2f}x  {'ok' if ratio <= 1.5 else 'ABOVE TARGET 1.5x'}")


if __name__ == "__main__":
    main()
