"""worker-pool-max: an engine pool of the maximum size (1024 workers) started
and stopped again (set_worker_count(1024) then set_worker_count(1)).

Baseline: one second. Target: ratio <= 0.25 ("well under a second").
"""
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
from _harness import ns_per_op, row  # noqa: E402

import tarvello_engine as te  # noqa: E402

MAX_WORKERS = 1024


def main():
    print(f"worker-pool-max: start and stop a pool of {MAX_WORKERS} engine workers, target well under 1 s")
    definition = {
        "channels": {"messages": {"reducer": "append", "default": []}},
        "nodes": {"tools": {"type": "tool_dispatch"}},
        "edges": [{"from": te.START_NODE, "to": "tools"}, {"from": "tools", "to": te.END_NODE}],
    }
    engine = te.GraphEngine.compile(definition, te.NodeContext())

    def cycle():
        engine.set_worker_count(MAX_WORKERS)
        engine.set_worker_count(1)

    row(f"{MAX_WORKERS}-worker pool start + stop vs 1 s", ns_per_op(cycle, number=1, repeats=5), 1e9, 0.25)


if __name__ == "__main__":
    main()
