"""fan-out-io: Send 1 -> 8 Python nodes that each sleep 5 ms (the GIL released
while they wait), at 1 and 8 workers.

Baseline: the same graph at 1 worker. Target: 8 workers <= 0.25x.
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
from _graphs import register  # noqa: E402
from _harness import ns_per_op, row  # noqa: E402

import tarvello_engine as te  # noqa: E402

K = 8


class Plan(te.GraphNode):
    def run(self, input):
        return [te.Send("sleeper", {"item": i}) for i in range(K)]


class Sleeper(te.GraphNode):
    def run(self, input):
        time.sleep(0.005)
        return [te.ChannelWrite("results", [input.state.get("item")])]


def main():
    print("fan-out-io: Send 1 -> 8 Python nodes sleeping 5 ms, 8 workers vs 1")
    definition = {
        "channels": {"results": {"reducer": "append", "default": []}},
        "nodes": {"plan": {"type": register(Plan)}, "sleeper": {"type": register(Sleeper)}},
        "edges": [{"from": te.START_NODE, "to": "plan"}, {"from": "plan", "to": te.END_NODE},
                  {"from": "sleeper", "to": te.END_NODE}],
    }
    per_workers = {}
    for workers in (1, 8):
        engine = te.GraphEngine.compile(definition, te.NodeContext())
        engine.set_worker_count(workers)
        config = te.RunConfig("io")
        assert sorted(engine.run(config).output["channels"]["results"]) == list(range(K))
        per_workers[workers] = ns_per_op(lambda: engine.run(config), repeats=5)
    row("8 sleeping nodes, 8 workers vs 1 worker", per_workers[8], per_workers[1], 0.25)


if __name__ == "__main__":
    main()
