"""asyncio: awaitable runs under an asyncio loop.

`await engine.run_async()` of a 1-node graph, 1,000 times in a row, per run, against
`await loop.run_in_executor(None, node_fn)` calling the same node object and merging
its writes. Then run_stream_async on the 100-node chain, per event delivered to a
callback on the loop, against an executor job that runs the same nodes and hops
each of the same number of events onto the loop with call_soon_threadsafe.
Target <= 1x, judged on the median of paired measurements.
"""
import asyncio
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
from _graphs import Inc, PlainInput, chain, register  # noqa: E402
from _harness import compare, row  # noqa: E402

import tarvello_engine as te  # noqa: E402

RUNS = 1_000


def paired(loop, ours, ours_number, base, base_number, repeats=11):
    """ns per operation of ours and of base, and the ratio of the two, a
    median of paired measurements: each pair runs the two back to back, in
    alternating order, so that a noisy moment of the shared machine touches
    both alike. A call of make() does `number` operations."""
    ours_ns, base_ns, ratio = compare(lambda: loop.run_until_complete(ours()),
                                      lambda: loop.run_until_complete(base()), repeats=repeats, min_time=0)
    return ours_ns / ours_number, base_ns / base_number, ratio * base_number / ours_number


def main():
    print("asyncio: awaitable runs vs run_in_executor")
    inc = register(Inc)
    loop = asyncio.new_event_loop()
    try:
        one = te.GraphEngine.compile(chain(inc, 1), te.NodeContext())
        config = te.RunConfig("aio")
        node = Inc("n0")

        def node_fn():
            values = {"count": 0}
            for w in node.run(PlainInput(values)):
                values[w.channel] = w.value
            return values

        async def ours_runs():
            for _ in range(RUNS):
                await one.run_async(config)

        async def base_runs():
            for _ in range(RUNS):
                await loop.run_in_executor(None, node_fn)

        ours, base, ratio = paired(loop, ours_runs, RUNS, base_runs, RUNS)
        row(f"await run_async() of a 1-node graph x {RUNS}, per run", ours, base, 1, ratio)

        hundred = te.GraphEngine.compile(chain(inc, 100), te.NodeContext())
        stream_config = te.RunConfig("aio-stream")
        stream_config.max_steps = 101
        seen = []

        async def collect():
            await hundred.run_stream_async(stream_config, seen.append)

        loop.run_until_complete(collect())
        events = len(seen)
        nodes = [Inc(f"n{i}") for i in range(100)]
        per_node = events // len(nodes)

        def on_event(event):
            pass

        async def ours_stream():
            await hundred.run_stream_async(stream_config, on_event)

        def stream_job():
            values = {"count": 0}
            view = PlainInput(values)
            for node in nodes:
                for w in node.run(view):
                    values[w.channel] = w.value
                for k in range(per_node):
                    loop.call_soon_threadsafe(on_event, (node.name, k))

        async def base_stream():
            await loop.run_in_executor(None, stream_job)
            # Let every hopped event run before the job counts as done.
            done = loop.create_future()
            loop.call_soon_threadsafe(done.set_result, None)
            await done

        ours, base, ratio = paired(loop, ours_stream, events, base_stream, per_node * len(nodes))
        row(f"run_stream_async, per event ({events} events)", ours, base, 1, ratio)
        print(f"{'run_stream_async events per second':<44} ours {1e9 / ours:12.0f}  base {1e9 / base:12.0f}")
    finally:
        loop.close()


if __name__ == "__main__":
    main()
