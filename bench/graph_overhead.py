"""chain-py and fan-out: the engine's cost around Python nodes.

chain-py: run() of 3- and 100-node chains of Python nodes writing one channel, per
node step, against a plain Python loop calling the same node objects' run(input)
and merging the returned writes. Targets <= 1.5x (100 nodes), <= 1.7x (3 nodes).

fan-out: Send 1 -> K (10, 100, 1,000) into an "append" channel, with 1 and 8
workers, per task, against a Python loop calling the same worker node K times and
extending a list. Targets: <= 3x per task at 1 worker for K = 1,000, <= 10x for
smaller K; CPU-light Python nodes at 8 workers <= 1.2x the 1-worker time at
K = 10 and <= 1.0x at K >= 100 (Python nodes share one GIL: more workers must not
slow them down). Both run the step's Python nodes on one thread, so the two cost
the same give or take the noise of the measurement; that noise is measured in the
same pairs (one worker against a second engine of one worker: how far its median
lies from 1, or two standard errors of that median, printed beside), and a ratio
within it counts as no slower.

Each ratio is the median over pairs timed back to back (_harness.compare): these
machines are shared, and a moment of load must touch both sides of a ratio alike.
"""
import math
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
from _graphs import Inc, PlainInput, chain, register, run_plain  # noqa: E402
from _harness import calls_for, compared_row  # noqa: E402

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
        compared_row(f"chain of {n} Python nodes, per step", lambda: engine.run(config), lambda: run_plain(nodes),
                     1.5 if n >= 100 else 1.7, per=n)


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
        engines = {}
        for workers in (1, 8):
            engine = te.GraphEngine.compile(definition, te.NodeContext())
            engine.set_worker_count(workers)
            config = te.RunConfig("fan")
            assert len(engine.run(config).output["channels"]["results"]) == k
            engines[workers] = lambda engine=engine, config=config: engine.run(config)
            compared_row(f"K={k:<5} {workers} worker(s), per task", engines[workers], baseline,
                         (3 if k >= 1000 else 10) if workers == 1 else None, per=k)
        again = te.GraphEngine.compile(definition, te.NodeContext())
        workers_row(k, engines[8], engines[1], lambda: again.run(te.RunConfig("fan")), 1.2 if k < 100 else 1.0)


def workers_row(k, eight, one, one_again, target, repeats=21):
    """8 workers against 1, and 1 against another engine of 1 (the noise), each
    repeat timing the three back to back in alternating order."""
    number = calls_for(one, 0.03)
    for fn in (eight, one_again):
        fn()

    def sample(fn):
        start = time.perf_counter_ns()
        for _ in range(number):
            fn()
        return (time.perf_counter_ns() - start) / number / k

    ratios, noise, ones, eights = [], [], [], []
    for i in range(repeats):
        order = (one, eight, one_again) if i % 2 else (one_again, eight, one)
        took = {fn: sample(fn) for fn in order}
        ratios.append(took[eight] / took[one])
        noise.append(took[one_again] / took[one])
        ones.append(took[one])
        eights.append(took[eight])
    ratio, aa = statistics.median(ratios), statistics.median(noise)
    # The noise of a median of these pairs: how far the same engine's median
    # lies from 1, or two standard errors of it, whichever is larger.
    spread = max(abs(aa - 1), 2 * 1.2533 * statistics.stdev(noise) / math.sqrt(len(noise)))
    limit = max(target, 1 + spread)
    verdict = "ok" if ratio <= limit else f"ABOVE TARGET {target}x"
    print(f"{f'K={k:<5} 8 workers / 1 worker, per task':<44} ours {statistics.median(eights):>12.0f} ns  "
          f"base {statistics.median(ones):>12.0f} ns  ratio {ratio:6.2f}x  {verdict}  "
          f"(1 worker against itself {aa:.3f}x, noise {spread:.3f})")


if __name__ == "__main__":
    chain_py()
    fan_out()
