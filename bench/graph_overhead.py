"""chain-py and fan-out: the engine's cost around Python nodes.

chain-py: run() of 3- and 100-node chains of Python nodes writing one channel, per
node step, against a plain Python loop calling the same node objects' run(input)
and merging the returned writes. Target <= 3x (stretch 2x).

fan-out: Send 1 -> K (10, 100, 1,000) into an "append" channel, with 1 and 8
workers, per task, against a Python loop calling the same worker node K times and
extending a list. Targets: <= 10x per task at 1 worker; CPU-light Python nodes
at 8 workers <= 1.2x the 1-worker time at K = 10 and <= 1.0x at K >= 100 (Python
nodes share one GIL: more workers must not slow them down).
"""
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
from _graphs import Inc, PlainInput, chain, register, run_plain  # noqa: E402
from _harness import ns_per_op, row  # noqa: E402

import tarvello_engine as te  # noqa: E402


def chain_py():
    print("chain-py: run() of a chain of Python nodes vs a Python loop over the same nodes")
    inc = register(Inc)
    for n in (3, 100):
        engine = te.GraphEngine.compile(chain(inc, n), te.NodeContext())
        config = te.RunConfig("chain")
        config.max_steps = n + 1
        assert engine.run(config).output["channels"]["count"] == n
        nodes = [Inc(f"n{i}") for i in range(n)]

        assert run_plain(nodes)["count"] == n
        ours = ns_per_op(lambda: engine.run(config)) / n
        base = ns_per_op(lambda: run_plain(nodes)) / n
        row(f"chain of {n} Python nodes, per step", ours, base, 3)


class Plan(te.GraphNode):
    def __init__(self, name, k):
        super().__init__(name)
        self.k = k

    def run(self, input):
        return [te.Send("worker", {"item": i}) for i in range(self.k)]


class Worker(te.GraphNode):
    def run(self, input):
        return [te.ChannelWrite("results", [input.state.get("item")])]


def fan_out():
    print("fan-out: Send 1 -> K into an append channel vs a Python loop calling the worker K times")
    worker_type = register(Worker)
    for k in (10, 100, 1000):
        definition = {
            "channels": {"results": {"reducer": "append", "default": []}},
            "nodes": {"plan": {"type": register(Plan, k)}, "worker": {"type": worker_type}},
            "edges": [{"from": te.START_NODE, "to": "plan"}, {"from": "plan", "to": te.END_NODE},
                      {"from": "worker", "to": te.END_NODE}],
        }
        worker = Worker("worker")
        inputs = [PlainInput({"results": [], "item": i}) for i in range(k)]

        def baseline():
            results = []
            for view in inputs:
                for w in worker.run(view):
                    results.extend(w.value)
            return results

        assert len(baseline()) == k
        base = ns_per_op(baseline) / k
        per_workers = {}
        for workers in (1, 8):
            engine = te.GraphEngine.compile(definition, te.NodeContext())
            engine.set_worker_count(workers)
            config = te.RunConfig("fan")
            assert len(engine.run(config).output["channels"]["results"]) == k
            per_workers[workers] = ns_per_op(lambda: engine.run(config)) / k
            row(f"K={k:<5} {workers} worker(s), per task", per_workers[workers], base,
                10 if workers == 1 else None)
        ratio = per_workers[8] / per_workers[1]
        target = 1.2 if k < 100 else 1.0
        verdict = "ok" if ratio <= target else f"ABOVE TARGET {target}x"
        print(f"{f'K={k:<5} 8 workers / 1 worker':<44} {ratio:6.2f}x  {verdict}")


if __name__ == "__main__":
    chain_py()
    fan_out()
