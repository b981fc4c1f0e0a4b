"""mcp_burst: a stdio MCP server that sends a burst of notifications before
its tools/list answer (tests/peers/mcp_fake_stdio.py, mode burst).

Rows: the time list_tools takes after 150,000 notifications, against ten times
the time it takes after 15,000: a burst costs time in proportion to its size
(ratio near 1, target <= 1.5). The server's own writing is part of both."""
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "peers"))
sys.path.insert(0, os.path.dirname(__file__))

from tarvello_engine._tarvello import mcp  # noqa: E402

from _harness import row  # noqa: E402

FAKE = os.path.join(os.path.dirname(__file__), "..", "tests", "peers", "mcp_fake_stdio.py")
PAIRS = 7


def burst_ns(count):
    client = mcp.MCPClient([sys.executable, FAKE, "burst", str(count)])
    client.initialize()
    start = time.perf_counter_ns()
    assert [t.name for t in client.list_tools().tools] == ["after_burst"]
    elapsed = time.perf_counter_ns() - start
    del client
    return elapsed


def main():
    # The two sizes timed in pairs, in alternating order, and the median of
    # the pairs' ratios: a busy stretch of a shared machine falls on a pair,
    # not on one size.
    smalls, larges, ratios = [], [], []
    for k in range(PAIRS):
        if k % 2:
            large = burst_ns(150_000)
            small = burst_ns(15_000)
        else:
            small = burst_ns(15_000)
            large = burst_ns(150_000)
        smalls.append(small)
        larges.append(large)
        ratios.append(large / (10 * small))
    large, small = statistics.median(larges), statistics.median(smalls)
    row("list_tools after 150,000 vs 10 x 15,000", large, 10 * small, target=1.5, ratio=statistics.median(ratios))
    print(f"{'per notification (150,000)':<44} {large / 150_000:>8.0f} ns")


if __name__ == "__main__":
    main()
