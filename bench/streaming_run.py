"""streaming-run: run_stream on the 100-node chain of Python nodes, every event
delivered to a Python callback, against run() of the same graph. Target <= 1.3x.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
from _graphs import Inc, chain, register  # noqa: E402
from _harness import ns_per_op, row  # noqa: E402

import tarvello_engine as te  # noqa: E402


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

    ours = ns_per_op(lambda: engine.run_stream(config, on_event))
    base = ns_per_op(lambda: engine.run(config))
    row(f"100-node chain ({len(events)} events), per run", ours, base, 1.3)


if __name__ == "__main__":
    main()
