"""tool-wait-cancel: a tool call waiting for a KeyedExclusive slot that another
run's call holds for 3 s; its run is cancelled. Measures the time from
CancelToken.cancel() to the waiting run's return.

Baseline: the target itself, 50 ms. Target: ratio <= 1.
"""
import json
import os
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
from _harness import row  # noqa: E402

import tarvello_engine as te  # noqa: E402

HOLD = 3.0
REPEATS = 5

DEFINITION = {
    "channels": {"messages": {"reducer": "append", "default": []}},
    "nodes": {"tools": {"type": "tool_dispatch"}},
    "edges": [{"from": te.START_NODE, "to": "tools"}, {"from": "tools", "to": te.END_NODE}],
}


class Holder(te.AsyncTool):
    def __init__(self):
        super().__init__("t")
        self.inside = threading.Event()
        self.release = threading.Event()

    def execute(self, args):
        self.inside.set()
        self.release.wait(HOLD)
        return "done"


def engine_on(controller, tool, queued=None):
    ctx = te.NodeContext()
    ctx._pytools = [tool]
    engine = te.GraphEngine.compile(DEFINITION, ctx)
    engine.set_tool_execution_controller(controller)
    if queued is not None:
        engine.set_tool_gate(lambda call, gctx: (queued.set(), te.ToolDecision.allow())[1])
    return engine


def config(token):
    message = {"role": "assistant", "content": "",
               "tool_calls": [{"id": "1", "name": "t", "arguments": json.dumps({"k": 1})}]}
    c = te.RunConfig("t", input={"messages": [message]})
    c.cancel_token = token
    return c


def run_quietly(engine, cfg, ended):
    try:
        engine.run(cfg)
    except RuntimeError:
        pass  # the cancelled run
    ended.append(time.perf_counter_ns())


def one_latency(controller):
    tool = Holder()
    holder = threading.Thread(target=run_quietly, args=(engine_on(controller, tool), config(te.CancelToken()), []))
    holder.start()
    tool.inside.wait(10)
    queued, token, ended = threading.Event(), te.CancelToken(), []
    waiter = threading.Thread(target=run_quietly, args=(engine_on(controller, tool, queued), config(token), ended))
    waiter.start()
    queued.wait(10)
    time.sleep(0.1)  # past the gate and into the slot's queue
    cancelled = time.perf_counter_ns()
    token.cancel()
    waiter.join()
    tool.release.set()
    holder.join()
    return ended[0] - cancelled


def main():
    print(f"tool-wait-cancel: cancel-to-return of a call waiting behind a {HOLD:.0f} s holder, target 50 ms")
    policy = te.ToolExecutionPolicy()
    policy.concurrency = te.ToolConcurrency.KeyedExclusive
    registry = te.ToolExecutionPolicyRegistry()
    registry.upsert("t", policy)
    controller = te.ToolExecutionController(registry)
    latency = statistics.median(one_latency(controller) for _ in range(REPEATS))
    row("waiting call: cancel to return vs 50 ms", latency, 50e6, 1.0)


if __name__ == "__main__":
    main()
