"""checkpoint-bytes: memory each checkpoint keeps in the in-memory store, with
1 KB and 10 KB states of ten channels of which one changes per step.

A 200-node chain runs with an InMemoryCheckpointStore; the heap in use (glibc's
mallinfo2) after the run, less the same run without a store, divided by the
number of checkpoints, is ours. Baseline: the bytes that changed per step (the
one rewritten channel's value). Target <= 2x.
"""
import ctypes
import gc
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
from _graphs import chain, register  # noqa: E402

import tarvello_engine as te  # noqa: E402

STEPS = 200
CHANNELS = 10


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


_libc = ctypes.CDLL(None)
_libc.mallinfo2.restype = _MallInfo2


def heap_in_use():
    gc.collect()
    info = _libc.mallinfo2()
    return info.uordblks + info.hblkhd


class Rewrite(te.GraphNode):
    """Writes a fresh value of the same size into channel c0."""

    def __init__(self, name, size):
        super().__init__()
        self.size = size
        self.n = 0

    def run(self, input):
        self.n += 1
        return [te.ChannelWrite("c0", format(self.n, "x").rjust(self.size, "."))]


def main():
    print("checkpoint-bytes: memory per checkpoint, one channel of ten changing per step")
    for label, state_bytes in (("1 KB", 1_000), ("10 KB", 10_000)):
        size = state_bytes // CHANNELS
        kind = register(Rewrite, size)
        channels = {f"c{i}": {"default": str(i) * size} for i in range(CHANNELS)}
        engine = te.GraphEngine.compile(chain(kind, STEPS, channels), te.NodeContext())
        samples = []
        for attempt in range(5):
            engine.set_checkpoint_store(None)
            start = heap_in_use()
            engine.run(te.RunConfig(f"bare{attempt}"))
            bare = heap_in_use() - start
            store = te.InMemoryCheckpointStore()
            engine.set_checkpoint_store(store)
            start = heap_in_use()
            engine.run(te.RunConfig(f"kept{attempt}"))
            kept = heap_in_use() - start
            count = len(engine.get_state_history(f"kept{attempt}", 10 * STEPS))
            samples.append((kept - bare) / count)
            engine.set_checkpoint_store(None)
            del store
        samples.sort()
        ours = samples[len(samples) // 2]
        ratio = ours / size
        print(f"{'state ' + label + ', bytes per checkpoint':<44} ours {ours:9.0f} B  changed {size:7d} B  "
              f"ratio {ratio:6.2f}x{'  ok' if ratio <= 2.0 else '  ABOVE TARGET 2.0x'}")


if __name__ == "__main__":
    main()
