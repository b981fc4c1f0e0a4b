"""gil-crossing: an engine thread calling a Python callable through the holder path.

An engine pool thread takes the GIL and calls a callable held in a GIL-safe holder,
against the same call made from C++ on the thread that holds the GIL, and from a
foreign thread that keeps its Python thread state. A foreign thread without a kept
state is shown for scale. Target: <= 2x the kept-state call, never above 1 us.
Timed inside C++ (build/testing/_tarvello_testing).
"""
import os
import statistics
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("TARVELLO_TESTING_DIR", os.path.join(ROOT, "build", "testing")))
sys.path.insert(0, os.path.dirname(__file__))
from _harness import row  # noqa: E402

import tarvello_engine  # noqa: E402,F401  (installs the engine thread hooks)
import _tarvello_testing as tt  # noqa: E402

CALLS = 20_000


def noop():
    return None


def median_ns(mode, calls=CALLS, repeats=7):
    tt.gil_crossing(noop, mode, calls // 10)  # warm-up
    return statistics.median(tt.gil_crossing(noop, mode, calls) for _ in range(repeats))


def main():
    print("gil-crossing: a Python callable called from C++ through the holder path")
    same = median_ns("same_thread")
    kept = median_ns("kept_state")
    fresh = median_ns("fresh_state", calls=2_000)
    engine = median_ns("engine_thread")
    row("same thread, GIL held (scale)", same, same)
    row("foreign thread, fresh state each call (scale)", fresh, kept)
    ratio = row("engine thread vs kept-state foreign thread", engine, kept, 2)
    within = engine <= 1000
    print(f"{'engine thread per call':<44} {engine:12.0f} ns  {'ok' if within else 'ABOVE TARGET 1 us'}"
          f"  ({engine / same:.2f}x the same-thread call)")
    return ratio


if __name__ == "__main__":
    main()
