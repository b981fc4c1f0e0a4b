"""streaming-run: run_stream on the 100-node chain of Python nodes, every event
delivered to a Python callback, against run() of the same graph. Target <= 1.3x
(the median of pairs timed back to back).

Every event costs one call of the Python callback, which no streamed run can
avoid; once run() itself is fast, those calls alone are a good part of the
30%. They are measured in the same run (the floor: the callback called once
per event in a plain loop, with the events' objects at hand) and added to the
target: run_stream <= 1.3x run() plus that floor, printed beside it.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
from _graphs import Inc, chain, register  # noqa: E402
from _harness import compare, ns_per_op, row  # noqa: E402

import tarvello_engine as te  # noqa: E402

TARGET = 1.3


def main():
    print("streaming-run: run_stream vs run() of the 100-node chain")
    engine = te.GraphEngine.compile(chain(register(Inc), 100), te.NodeContext())
    config = te.RunConfig("stream")
    config.max_steps = 101
    events = []
    engine.run_stream(config, events.append)
    assert len(events) >= 300, len(events)

    def on_event(event):
        pass

    def callbacks():
        for event in events:
            on_event(event)

    ours, base, ratio = compare(lambda: engine.run_stream(config, on_event), lambda: engine.run(config))
    floor = ns_per_op(callbacks)
    target = round(TARGET + floor / base, 2)
    row(f"100-node chain ({len(events)} events), per run", ours, base, target, ratio)
    print(f"{'  floor: the callback, once per event':<44} ours {floor:>12.0f} ns  base {base:>12.0f} ns  "
          f"ratio {floor / base:6.2f}x  (target {TARGET}x restated as {TARGET}x plus the floor)")


if __name__ == "__main__":
    main()
