"""thread-runs: blocking runs called from Python threads.

- threads: runs per second of a 10-node chain of Python nodes, each of 8
  Python threads running the same engine in a loop, against one thread doing
  the same (same process, same run). Target: 8 threads >= 0.85x the runs per
  second of one. For reference, the same nodes in a plain Python loop.
- main-thread hand-off: a run whose one step has two Send tasks (so it must
  await the step's tasks), called on the main thread, against the same run
  called on a worker thread. Target <= 1.1x (the median of the pairs' ratios).
"""
import os
import queue
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
from _graphs import Inc, chain, register, run_plain  # noqa: E402

import tarvello_engine as te  # noqa: E402

NODES = 10
THREADS = 8
SCALING_REPEATS = 11  # each a pair of short timings: more of them steady the median
HAND_OFF_PAIRS = 41


def floor_line(name, ratio, target):
    verdict = "ok" if ratio >= target else f"BELOW TARGET {target}x"
    print(f"{name:<44} {ratio:6.2f}x  {verdict}")


def runs_per_second(fn, threads, per_thread):
    """Runs per second of `threads` threads each calling fn per_thread times."""
    start_line = threading.Barrier(threads + 1)

    def body():
        start_line.wait()
        for _ in range(per_thread):
            fn()

    workers = [threading.Thread(target=body) for _ in range(threads)]
    for w in workers:
        w.start()
    start_line.wait()
    start = time.perf_counter()
    for w in workers:
        w.join()
    return threads * per_thread / (time.perf_counter() - start)


def scaling(name, fn, per_thread):
    """Median over repeats of runs/s at THREADS threads / runs/s at one, each
    repeat measuring the two back to back, in alternating order (a noisy
    moment of the shared machine touches both sides of a repeat alike)."""
    fn()
    ratios, singles = [], []
    for k in range(SCALING_REPEATS):
        if k % 2:
            many = runs_per_second(fn, THREADS, per_thread)
            one = runs_per_second(fn, 1, per_thread * THREADS)
        else:
            one = runs_per_second(fn, 1, per_thread * THREADS)
            many = runs_per_second(fn, THREADS, per_thread)
        ratios.append(many / one)
        singles.append(one)
    print(f"{name + ', 1 thread':<44} {statistics.median(singles):12.0f} runs/s")
    return statistics.median(ratios)


def threads():
    print(f"threads: a {NODES}-node chain of Python nodes run from {THREADS} Python threads vs 1")
    engine = te.GraphEngine.compile(chain(register(Inc), NODES), te.NodeContext())
    config = te.RunConfig("threads", max_steps=NODES + 1)
    assert engine.run(config).output["channels"]["count"] == NODES
    ratio = scaling("engine runs", lambda: engine.run(config), 250)
    floor_line(f"{THREADS} threads / 1 thread, runs per second", ratio, 0.85)

    nodes = [Inc(f"n{i}") for i in range(NODES)]
    plain = scaling("plain loop", lambda: run_plain(nodes), 2000)
    print(f"{f'plain loop, {THREADS} threads / 1 thread':<44} {plain:6.2f}x  (reference)")


class Plan(te.GraphNode):
    def run(self, input):
        return [te.Send("worker", {"item": i}) for i in range(2)]


class Worker(te.GraphNode):
    def run(self, input):
        return [te.ChannelWrite("results", [input.state.get("item")])]


def hand_off():
    print("main-thread hand-off: a run with a two-task Send step, main thread vs a worker thread")
    definition = {
        "channels": {"results": {"reducer": "append", "default": []}},
        "nodes": {"plan": {"type": register(Plan)}, "worker": {"type": register(Worker)}},
        "edges": [{"from": te.START_NODE, "to": "plan"}, {"from": "plan", "to": te.END_NODE},
                  {"from": "worker", "to": te.END_NODE}],
    }
    engine = te.GraphEngine.compile(definition, te.NodeContext())
    engine.set_worker_count(2)
    config = te.RunConfig("hand-off")
    assert len(engine.run(config).output["channels"]["results"]) == 2
    number = 500

    def batch():
        start = time.perf_counter_ns()
        for _ in range(number):
            engine.run(config)
        return (time.perf_counter_ns() - start) / number

    # One worker thread for every batch of its side, started once: a batch
    # times the runs alone, never a thread's start.
    requests, results = queue.Queue(), queue.Queue()

    def serve():
        while requests.get():
            results.put(batch())

    worker = threading.Thread(target=serve, daemon=True)
    worker.start()

    def on_worker():
        requests.put(True)
        return results.get()

    batch(), on_worker()
    main_ns, worker_ns, ratios = [], [], []
    # Short batches, many pairs: a busy stretch of a shared machine falls on
    # few pairs of the median.
    for i in range(HAND_OFF_PAIRS):
        # Alternating order, and the ratio of each pair: a noisy moment of a
        # shared machine touches both sides of a pair alike.
        if i % 2:
            worker_ns.append(on_worker())
            main_ns.append(batch())
        else:
            main_ns.append(batch())
            worker_ns.append(on_worker())
        ratios.append(main_ns[-1] / worker_ns[-1])
    requests.put(False)
    worker.join()
    ours, base = statistics.median(main_ns), statistics.median(worker_ns)
    ratio = statistics.median(ratios)
    verdict = "  ok" if ratio <= 1.1 else "  ABOVE TARGET 1.1x"
    print(f"{'two-task Send step, main / worker thread':<44} ours {ours:>12.0f} ns  base {base:>12.0f} ns  "
          f"ratio {ratio:6.2f}x{verdict}")


if __name__ == "__main__":
    threads()
    hand_off()
